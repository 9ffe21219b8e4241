// The one-page print panel. Printing hands the page to its printer and nothing more; the panel never
// renders for the printer itself, only the page's preview picture.
#include "app/ui/PrintPanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <cassert>
#include <set>

#include "app/ui/Desktop.h"
#include "app/ui/PrinterWindow.h"
#include "core/WENDRO_ColorProfiles.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

namespace ui {

using zelo::Format;

namespace {
std::set<PrintPanel*>& live() {
  static std::set<PrintPanel*> s;
  return s;
}
// Wayland lets no client place its windows; there the panel only fades.
bool canPlaceWindows() { return QGuiApplication::platformName() != "wayland"; }

QImage toImage(const zelo::Bitmap& b) {
  // The page's picture: 8-bit samples, top row first, 3 or 4 components.
  int comps = int(b.components);
  QImage::Format f = comps == 4 ? QImage::Format_RGBX8888 : QImage::Format_RGB888;
  if (b.bitsPerComponent != 8 || (comps != 3 && comps != 4)) return {};
  return QImage(b.bytes.data(), int(b.width), int(b.height), int(b.bytesPerRow), f).copy();
}
}  // namespace

PrintPageWindow::PrintPageWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName("printPanel");
  setFocusPolicy(Qt::StrongFocus);
}

PrintPanel* PrintPanel::initWithPrintPage(const WENDRO_PrintPagePtr& page) {
  if (!page) {
    Logger::setError(Format("error in %s:you must pass a valid page", "initWithPrintPage"));
    assert(page && "you must pass a valid page");
    return nullptr;
  }
  auto* p = new PrintPanel(page);
  p->awakeFromNib();
  return p;
}

std::vector<PrintPanel*> PrintPanel::livePanels() { return {live().begin(), live().end()}; }

PrintPanel::PrintPanel(WENDRO_PrintPagePtr page) : page_(std::move(page)) {
  live().insert(this);
  window_ = new PrintPageWindow;
  window_->setWindowTitle(title());
  preview_ = new QLabel;
  preview_->setObjectName("imagePreview");
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setMinimumSize(360, 260);
  auto* heading = new QLabel(title());
  heading->setObjectName("title");
  QFont f = heading->font();
  f.setBold(true);
  heading->setFont(f);
  menu_ = new QMenu(window_);
  menu_->setObjectName(WENDRO_ColorProfiles::kMenuIdentifier);
  profile_ = new QToolButton;
  profile_->setObjectName("colorProfilePopUp");
  profile_->setPopupMode(QToolButton::InstantPopup);
  profile_->setMenu(menu_);
  auto icc = page_->printerProfileICC();
  profile_->setText(icc ? QString::fromStdString(icc->lastPathComponent()) : QString("Printer's Color Profile"));
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancelPrint");
  auto* print = new QPushButton("Print");
  print->setObjectName("printPage");
  print->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addWidget(profile_);
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(print);
  auto* col = new QVBoxLayout(window_);
  col->addWidget(heading);
  col->addWidget(preview_, 1);
  col->addLayout(row);
  connect(print, &QPushButton::clicked, this, [this] { printPage(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelPrint(); });
  connect(menu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(menu_); });
  QPointer<PrintPanel> self(this);
  previewToken_ = zelo::observe(*page_, "imagePreview", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->refreshPreview(); }, Qt::QueuedConnection);
  });
  window_->resize(460, 380);
}

PrintPanel::~PrintPanel() {
  live().erase(this);
  if (window_) window_->deleteLater();
}

QString PrintPanel::title() const {
  if (auto printer = page_->printer()) return QString::fromStdString(printer->description());
  auto images = page_->inputImages();
  return images && !images->empty() ? QString::fromStdString(images->front().lastPathComponent()) : QString();
}

void PrintPanel::refreshPreview() {
  auto picture = page_->imagePreview();  // a first read starts the rendering
  if (!picture) {
    preview_->setText("Preparing preview\u2026");
    return;
  }
  QImage img = toImage(*picture);
  if (img.isNull()) return;
  preview_->setPixmap(QPixmap::fromImage(img.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void PrintPanel::run(QAbstractAnimation* a) {
  current_ = a;
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

void PrintPanel::awakeFromNib() {
  Logger::setError(Format("%s", "-[WENDRO_PrintPanel awakeFromNib]"));
  if (!window_) return;
  refreshPreview();
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  QRect centred(QPoint(0, 0), window_->size());
  centred.moveCenter(area.center());
  window_->setWindowOpacity(0.3);
  if (canPlaceWindows()) window_->move(centred.x(), area.top() - centred.height());  // just above the top edge
  window_->show();
  window_->raise();
  window_->activateWindow();

  auto* seq = new QSequentialAnimationGroup(this);
  auto* fade1 = new QPropertyAnimation(window_, "windowOpacity");
  fade1->setDuration(100);
  fade1->setEndValue(0.5);
  seq->addAnimation(fade1);
  auto* both = new QParallelAnimationGroup;
  auto* fade2 = new QPropertyAnimation(window_, "windowOpacity");
  fade2->setDuration(430);
  fade2->setEndValue(1.0);
  both->addAnimation(fade2);
  if (canPlaceWindows()) {
    auto* down = new QPropertyAnimation(window_, "pos");
    down->setDuration(430);
    down->setEndValue(centred.topLeft());
    both->addAnimation(down);
  }
  seq->addAnimation(both);
  run(seq);
}

void PrintPanel::printPage() {
  if (done_) return;
  done_ = true;
  page_->print();  // a page without a printer is not printed
  if (current_) current_->stop();
  auto* slide = new QPropertyAnimation(window_, canPlaceWindows() ? "pos" : "windowOpacity", this);
  slide->setDuration(550);
  if (canPlaceWindows()) {
    QScreen* screen = window_->screen();
    int bottom = screen ? screen->geometry().bottom() : 800;
    slide->setEndValue(QPoint(window_->x(), bottom + 2 * window_->height()));  // out below the screen
  } else {
    slide->setEndValue(0.0);
  }
  connect(slide, &QAbstractAnimation::finished, this, [this] { finish(true); });
  run(slide);
}

void PrintPanel::cancelPrint() {
  if (done_) return;
  done_ = true;
  if (current_) current_->stop();
  auto* fade = new QPropertyAnimation(window_, "windowOpacity", this);
  fade->setDuration(230);
  fade->setEndValue(0.0);
  connect(fade, &QAbstractAnimation::finished, this, [this] { finish(false); });
  run(fade);
}

void PrintPanel::finish(bool printed) {
  if (completion_) completion_(printed);
  if (window_) window_->close();
  live().erase(this);
  deleteLater();
}

void PrintPanel::menuNeedsUpdate(QMenu* menu) {
  fillColorProfileMenu(menu, page_->printerProfileICC(), [this](QAction* a) { setColorProfileFromMenuItem(a); },
                       [this] { setColorProfile(); });
}

void PrintPanel::setColorProfileFromMenuItem(QAction* item) {
  auto url = zelo::Url::withString(item->data().toString().toStdString());
  if (!url) return;
  page_->setPrinterProfileICC(*url);
  page_->setColorManagement(item->property("tag").toInt());
  item->setChecked(true);
  profile_->setText(item->text());
  adjustWidth(profile_);
}

void PrintPanel::setColorProfile() {
  OpenPanelRequest r;
  r.title = r.message = "Select color profile";
  r.allowedExtensions = {"icc", "icm"};
  r.directory = downloadsFolder();
  QPointer<PrintPanel> self(this);
  showOpenPanel(window_, r, [self](int result, QStringList chosen) {
    if (!self || result != 1 || chosen.isEmpty()) return;
    zelo::Url url = zelo::Url::fileURLWithPath(chosen.front().toStdString());
    Logger::setError(Format("setting color profile:%@", url.absoluteString()));
    WENDRO_ColorProfiles::duplicateColorProfileToUserLibrary(url, [self](const zelo::Url& u, const std::optional<zelo::Error>&) {
      if (!self) return;
      self->page_->setPrinterProfileICC(u);
      self->profile_->setText(QString::fromStdString(u.lastPathComponent()));
    });
  });
}

void PrintPanel::adjustWidth(QWidget* sender) {
  auto* button = qobject_cast<QToolButton*>(sender);
  if (!button || !button->menu()) return;  // only a pop-up button
  int w = int(std::lround(button->fontMetrics().horizontalAdvance(button->text()))) + 40;
  auto* a = new QPropertyAnimation(button, "minimumWidth", this);
  a->setDuration(150);
  a->setEndValue(w);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace ui
