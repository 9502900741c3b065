/*
 * Builds the frame every page shares: a banner above a body layout that the derived page fills,
 * with the body taking all spare height.
 */
#include "desktop/ConfigPage.h"

#include <QVBoxLayout>

#include "desktop/Widgets.h"

namespace qv::desktop {

TConfigPage::TConfigPage(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  banner_ = new TBanner(title, subtitle, this);
  layout->addWidget(banner_);
  body_ = new QVBoxLayout;
  body_->setContentsMargins(6, 0, 6, 0);
  layout->addLayout(body_, 1);
}

}  // namespace qv::desktop
