#pragma once
// The result list's columns, for the list's own files on either system.

#include "ui/result_list.h"

#include <iterator>
#include <vector>

namespace ui::result_columns {

struct ColumnSpec {
    const wchar_t* header;
    int width;  // at 96 dpi
};

inline constexpr ColumnSpec COLUMNS[] = {
    {L"Nr.", 45},   {L"Sender", 90}, {L"Sendung", 185}, {L"Titel", 310},
    {L"Datum", 90}, {L"Länge", 70},  {L"DL", 35},       {L"Status", 100},
};
inline constexpr int COUNT = static_cast<int>(std::size(COLUMNS));

// Room any cell, and any header, needs besides its text (the generic list
// keeps 8 px and a few more at the left, the native one 12, GTK's tree view 6).
inline constexpr int CELL_MARGINS = 16;

}  // namespace ui::result_columns

namespace ui {
// The cells' texts of a row showing e as hit number `number`.
std::vector<wxString> row_texts(const catalogue::Episode& e, long number);
}  // namespace ui
