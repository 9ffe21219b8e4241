// The one-page print panel. Printing hands the page to its printer and nothing more; the panel never
// renders for the printer itself, only the page's preview picture.
#include "app/ui/PrintPanel.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QScreen>
#include <QSequentialAnimationGroup>
#include <QVBoxLayout>
#include <algorithm>
#include <cassert>
#include <set>

#include "app/AppDelegate.h"
#include "app/ui/Desktop.h"
#include "app/ui/Models.h"
#include "app/ui/PrinterWindow.h"
#include "app/ui/ScreenImage.h"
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

}  // namespace

PrintPageWindow::PrintPageWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName("printPanel");
  setFocusPolicy(Qt::StrongFocus);
}

void PrintPageWindow::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
  if (e->isAccepted()) emit closed();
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
  heading_ = new QLabel(title());
  heading_->setObjectName("title");
  QFont f = heading_->font();
  f.setBold(true);
  heading_->setFont(f);
  printers_ = new QComboBox;
  printers_->setObjectName("printerPopUp");
  problem_ = new QLabel;
  problem_->setObjectName("printProblem");
  problem_->setWordWrap(true);
  QPalette warn = problem_->palette();
  warn.setColor(QPalette::WindowText, Qt::darkRed);
  problem_->setPalette(warn);
  problem_->hide();
  menu_ = new QMenu(window_);
  menu_->setObjectName(WENDRO_ColorProfiles::kMenuIdentifier);
  profile_ = new QToolButton;
  profile_->setObjectName("colorProfilePopUp");
  profile_->setPopupMode(QToolButton::InstantPopup);
  profile_->setMenu(menu_);
  profile_->setText(profileTitle());
  // A pick that would change nothing is not offered: the button only says what the page prints with.
  if (!page_->followsColorProfileChoice()) {
    profile_->setEnabled(false);
    profile_->setToolTip("This printer's pages always print in their own colour profile.");
  }
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancelPrint");
  print_ = new QPushButton("Print");
  print_->setObjectName("printPage");
  print_->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addWidget(profile_);
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(print_);
  auto* col = new QVBoxLayout(window_);
  col->addWidget(heading_);
  col->addWidget(printers_);
  col->addWidget(preview_, 1);
  col->addWidget(problem_);
  col->addLayout(row);
  connect(print_, &QPushButton::clicked, this, [this] { printPage(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelPrint(); });
  connect(menu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(menu_); });
  // However the window goes (title bar, Alt+F4, close()), the panel goes with it as a cancel.
  // A page its printer has taken stays reported printed.
  connect(window_, &PrintPageWindow::closed, this, [this] { finish(printed_); });
  connect(window_, &QObject::destroyed, this, [this] {
    window_ = nullptr;
    finish(printed_);
  });
  QPointer<PrintPanel> self(this);
  previewToken_ = zelo::observe(*page_, "imagePreview", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->refreshPreview(); }, Qt::QueuedConnection);
  });
  choosesPrinter_ = !page_->printer();
  printers_->setVisible(choosesPrinter_);
  if (choosesPrinter_) connect(printers_, &QComboBox::activated, this, [this](int i) { choosePrinter(i); });
  else ownSerial_ = page_->printer()->printerSerialNumber();
  // Printers come and go, and their media and state change what they can print. A page made for one
  // printer waits, when it leaves, for it to come back (a new printer object with the same serial number).
  reoffer_ = new Reloader([this] {
    if (!choosesPrinter_) followOwnPrinter();
    else if (!done_) offerPrinters();
  }, this);
  Reloader* r = reoffer_;
  registryToken_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers", [r](const zelo::Change&) { r->request(); });
  if (choosesPrinter_) offerPrinters();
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

QString PrintPanel::profileTitle() const {
  // Named from what the page renders into, not from its settings: a page family with a profile of
  // its own (Mitsubishi) prints with that whatever was picked.
  auto cs = page_->outputColorSpace();
  if (auto icc = page_->printerProfileICC(); cs && icc)
    if (auto chosen = zelo::ColorSpace::fromICCFile(icc->path()); chosen && *chosen == *cs)
      return chosenTitle_.isEmpty() ? QString::fromStdString(icc->lastPathComponent()) : chosenTitle_;
  auto printer = page_->printer();
  auto own = printer ? printer->dataICCProfile() : std::nullopt;
  // sRGB is the printer's only while the printer has no profile of its own.
  if (!cs || (own ? *own == cs->iccData() : cs->isBuiltInSRGB())) return "Printer's Color Profile";
  return cs->profileDescription().empty() ? QString("Page's Color Profile") : QString::fromStdString(cs->profileDescription());
}

void PrintPanel::refreshPreview() {
  if (ended_) return;
  // A refused profile sets the page back to its printer's: the button says so.
  if (QString t = profileTitle(); profile_->text() != t) profile_->setText(t);
  auto picture = page_->imagePreview();  // renders only what the page did not show yet
  if (!picture) {
    auto why = page_->didUpdateImagePreview() ? std::nullopt : page_->imagePreviewError();
    preview_->setText(why ? QString::fromStdString("No preview: " + *why) : QString("Preparing preview\u2026"));
    shownPicture_.reset();
    shownImage_ = {};
    return;
  }
  if (picture != shownPicture_) {
    shownPicture_ = picture;
    shownImage_ = screenImage(*picture);
  }
  if (shownImage_.isNull()) {
    preview_->setText("No preview: the picture cannot be shown.");
    return;
  }
  preview_->setPixmap(QPixmap::fromImage(shownImage_.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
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

bool PrintPanel::printerCanTakePage() const {
  auto printer = page_->printer();
  if (!printer || printer->isReleased()) return false;
  auto all = WENDRO_USBPrinter::printers();
  return std::find(all.begin(), all.end(), printer) != all.end();
}

void PrintPanel::followOwnPrinter() {
  const bool there = printerCanTakePage();
  if (done_ || (there && print_->isEnabled())) return;
  if (!there) {
    WENDRO_USBPrinterPtr back;
    for (auto& p : WENDRO_USBPrinter::printers())
      if (!ownSerial_.empty() && !p->isReleased() && p->printerSerialNumber() == ownSerial_ &&
          p->classForPrintPage() == page_->archiveClassName())
        back = p;
    if (!back) {
      problem_->setText("The printer is no longer there; the page prints on it once it is back.");
      problem_->show();
      print_->setEnabled(false);
      return;
    }
    page_->setPrinter(back);
    heading_->setText(title());
    window_->setWindowTitle(title());
  }
  problem_->hide();
  print_->setEnabled(true);
}

void PrintPanel::offerPrinters() {
  // The printers that can print the page, best first; the choice stays while its printer is offered.
  auto current = page_->printer();
  std::vector<std::pair<uint32_t, WENDRO_USBPrinterPtr>> able;
  for (auto& p : WENDRO_USBPrinter::printers()) {
    uint32_t score = p->printScoreForPage(page_);
    if (score < WENDRO_USBPrinter::kCannotPrintScore) able.emplace_back(score, p);
  }
  std::stable_sort(able.begin(), able.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<WENDRO_USBPrinterPtr> able_;
  for (auto& [score, p] : able) able_.push_back(p);
  // A printer's record changes often (its status poll): the choice is rebuilt only when the offer changes.
  if (able_ == offered_ && !offered_.empty() && printers_->count() == int(offered_.size())) return;
  printerTokens_.clear();
  for (auto& p : WENDRO_USBPrinter::printers()) {
    Reloader* r = reoffer_;
    printerTokens_.push_back(zelo::observe(*p, "", [r](const zelo::Change&) { r->request(); }));
  }
  offered_.clear();
  QSignalBlocker b(printers_);
  printers_->clear();
  for (auto& [score, p] : able) {
    offered_.push_back(p);
    printers_->addItem(QString::fromStdString(p->description()));
  }
  if (offered_.empty()) {
    page_->setPrinter(nullptr);
    printers_->setEnabled(false);
    printers_->addItem("No printer");
    std::string why = page_->reason().value_or("");
    problem_->setText(QString::fromStdString("No printer can print this page" + (why.empty() ? std::string() : ": " + why) + "."));
    problem_->show();
    print_->setEnabled(false);
    return;
  }
  printers_->setEnabled(true);
  problem_->hide();
  print_->setEnabled(true);
  auto it = std::find(offered_.begin(), offered_.end(), current);
  choosePrinter(it == offered_.end() ? 0 : int(it - offered_.begin()));
}

void PrintPanel::choosePrinter(int index) {
  if (index < 0 || index >= int(offered_.size())) return;
  printers_->setCurrentIndex(index);
  if (page_->printer() != offered_[size_t(index)]) page_->setPrinter(offered_[size_t(index)]);
  heading_->setText(title());
  window_->setWindowTitle(title());
}

void PrintPanel::printPage() {
  if (done_) return;
  // Only a page its printer takes counts as printed; otherwise the panel stays and says why.
  if (!choosesPrinter_) followOwnPrinter();
  if (!printerCanTakePage()) {
    // The page's own printer: followOwnPrinter has said why.
    if (!choosesPrinter_) return;
    offerPrinters();
    problem_->setText(page_->printer() ? "The printer is no longer there; choose another." : "No printer can print this page.");
    problem_->show();
    return;
  }
  // The application offers it again should its printer drop it or give it back before it prints.
  if (auto app = AppDelegate::shared()) app->printTestPage(page_);
  else page_->print();
  auto printer = page_->printer();
  auto queued = printer ? printer->queuePages() : std::vector<WENDRO_PrintPagePtr>{};
  if (std::find(queued.begin(), queued.end(), page_) == queued.end() && (!printer || printer->currentPage() != page_)) {
    problem_->setText("The printer did not take the page.");
    problem_->show();
    return;
  }
  done_ = printed_ = true;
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
  if (ended_) return;
  ended_ = done_ = true;
  if (current_) current_->stop();
  // Nothing of the page is looked at any more; the panel, its page and its picture go once the loop is back.
  previewToken_ = {};
  registryToken_ = {};
  printerTokens_.clear();
  live().erase(this);
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(printed);
  if (window_ && window_->isVisible()) window_->close();
  deleteLater();
}

void PrintPanel::menuNeedsUpdate(QMenu* menu) {
  fillColorProfileMenu(menu, page_->printerProfileICC(), [this](QAction* a) { setColorProfileFromMenuItem(a); },
                       [this] { setColorProfile(); });
}

void PrintPanel::setColorProfileFromMenuItem(QAction* item) {
  auto url = zelo::Url::withString(item->data().toString().toStdString());
  if (!url || !page_->followsColorProfileChoice()) return;
  page_->setPrinterProfileICC(*url);
  page_->setColorManagement(item->property("tag").toInt());
  item->setChecked(true);
  chosenTitle_ = item->text();
  profile_->setText(profileTitle());
  adjustWidth(profile_);
}

void PrintPanel::setColorProfile() {
  if (!page_->followsColorProfileChoice()) return;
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
      if (!self || self->ended_) return;
      // The file chosen is the profile the page prints with, as the button says.
      self->page_->setPrinterProfileICC(u);
      self->page_->setColorManagement(2);
      self->chosenTitle_.clear();
      self->profile_->setText(self->profileTitle());
      self->adjustWidth(self->profile_);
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
