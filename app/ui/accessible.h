// Navigation entries as assistive technology should present them: a button
// (press clicks it) that is selected while its page is shown, as the bottom
// bar's tabs and the side navigation's entries are.
//
//   markSelectableButton(tab);            // once, before anyone asks
//   setAccessibleSelected(tab, true);     // whenever the shown page changes
#pragma once

class QAbstractButton;

namespace quillon {

void markSelectableButton(QAbstractButton *button);
void setAccessibleSelected(QAbstractButton *button, bool selected);

}  // namespace quillon
