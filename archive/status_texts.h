// Status texts that more than one party compares: the tasks that write them,
// the workflow that judges how a task ended, and the operator UI, which keeps
// its own copies (a test checks them against these).
#pragma once

#include <string_view>

namespace tov {

// The collection run before its first start.
inline constexpr std::string_view kStatusIdle = "待機中";
// A task that ended on the operator's stop (collection run, source scan, recheck).
inline constexpr std::string_view kStatusStopped = "停止しました";
// A task that did all it was asked and found nothing to look at.
inline constexpr std::string_view kStatusFinished = "正常終了";
// The beginning of every status of a task that stopped itself on a failure.
inline constexpr std::string_view kStatusSafeStop = "安全停止";

// Running statuses, replaced by the final status when the task ends.
inline constexpr std::string_view kCollectionRunning = "収集中";
inline constexpr std::string_view kSourceScanRunning = "走査中";
inline constexpr std::string_view kBranchAuditRunning = "監査実行中";
inline constexpr std::string_view kRecheckRunning = "再確認中";

// Clean endings that still leave something for the operator to look at.
inline constexpr std::string_view kCollectionFinishedWithReview = "収集終了・分岐要確認あり";
inline constexpr std::string_view kRecheckFinishedWithReview = "終了・要確認あり";

// The workflow's stage once everything, the final backup included, is done.
inline constexpr std::string_view kWorkflowStageDone = "完了";

// Branch audit statuses. A complete, machine-confirmed pass over all outcomes:
inline constexpr std::string_view kAllBranchesConfirmed = "全分岐を画面切替で機械確認";
// A page that showed no outcome labels and no buttons:
inline constexpr std::string_view kNoVisibleBranches = "可視分岐0件・未検証";

}  // namespace tov
