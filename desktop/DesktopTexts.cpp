#include "desktop/DesktopTexts.h"

#include <QStringList>

// Q_INIT_RESOURCE must be used outside any namespace, hence this file-scope helper.
static void InitResourcesOnce() { Q_INIT_RESOURCE(desktop); }

namespace qv::desktop {

QFont DesktopFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

void InitDesktopResources() {
  // A function-local static is initialised once, even across threads, so the resources are
  // registered only on the first call.
  static const bool done = (InitResourcesOnce(), true);
  (void)done;
}

}  // namespace qv::desktop
