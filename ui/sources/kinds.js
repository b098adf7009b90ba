// The kinds of source pages, as the dashboard summary and the sources view
// show them.
export const SOURCE_GROUPS = ["character", "support", "scenario"];
export const SCAN_KIND_LABELS = {
  all: "すべて",
  character: "人物ページ",
  support: "サポートカード",
  scenario: "イベントシナリオ",
  materials: "サポートカード＋イベントシナリオ",
  other: "その他",
};
