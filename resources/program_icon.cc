#include "resources/program_icon.h"

#include <QDir>
#include <QString>

QIcon ProgramIcon() {
  QIcon icon;
  // The sizes resources/ renders from the SVG.
  const QDir folder(QStringLiteral(":/icons"));
  for (const QString& name : folder.entryList({QStringLiteral("*.png")}))
    icon.addFile(folder.filePath(name));
  return icon;
}
