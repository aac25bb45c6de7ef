// Resource ids of setuppicker.
#pragma once

inline constexpr int IDD_SETUPPICKER_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;
