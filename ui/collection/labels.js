// Labels of the collection kinds and recheck modes, as forms and
// confirmations show them.
export const KIND_LABELS = {
  all: "すべて",
  character: "キャラクター関連",
  support: "サポートカード",
  scenario: "イベントシナリオ",
  unclassified: "出典未分類",
};
export const RECHECK_LABELS = { combined: "統合（本文＋分岐）", branch: "分岐取得漏れ", text: "初期本文" };
