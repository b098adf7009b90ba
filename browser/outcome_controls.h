// The outcome buttons of a transcript page: which ones are visible, and the
// script that clicks one. The operations are methods of visualBrowser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tov {

// Most outcome buttons a page may show, and the highest outcome number.
inline constexpr int kMaxOutcomes = 12;

// The control probe: evaluates to the ascending outcome numbers that exactly
// one visible control carries (label "Outcome N", any case, any spacing).
std::string outcomeControlsScript();

// The click probe for outcome `n`: clicks the one visible, enabled control
// labelled exactly "Outcome n" and evaluates to true; false without a click
// when there is not exactly one such control.
std::string outcomeClickScript(int n);

// Accepts a control list of at most 12 numbers, each 1–12, without repeats,
// and sorts it; else "可視結果ボタンの件数または番号が想定外です".
Error validOutcomeControls(std::vector<int>* numbers);

}  // namespace tov
