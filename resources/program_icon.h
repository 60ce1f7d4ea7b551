#ifndef RESOURCES_PROGRAM_ICON_H_
#define RESOURCES_PROGRAM_ICON_H_

#include <QIcon>

// The program's icon in every size built into the executable.
QIcon ProgramIcon();

// The desktop entry's name without ".desktop", so that desktops match the
// program's windows to its entry and icon.
inline constexpr char kDesktopId[] = VARNO_DESKTOP_ID;

#endif  // RESOURCES_PROGRAM_ICON_H_
