// The printer window and the colour-profile window. Neither talks to the printer itself: the reset
// goes through the main window's confirmation, the profile through the catalogue and the printer's setter.
#include "app/ui/PrinterWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/Desktop.h"
#include "app/ui/MainWindow.h"
#include "app/ui/PrintPanel.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"

namespace ui {

using zelo::Format;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
// The record entries the window shows besides the three derived texts.
const std::vector<std::pair<const char*, const char*>> kRecordFields = {
    {WENDRO_PrinterModel, "Model"},
    {WENDRO_PrinterSerialNumber, "Serial number"},
    {WENDRO_PrinterFirmwareVersion, "Firmware"},
    {WENDRO_PrinterMediaName, "Media"},
    {WENDRO_PrinterMediaQty, "Prints left"},
    {WENDRO_PrinterCounterLifetime, "Lifetime counter"},
    {WENDRO_PrinterCounterCurrentPage, "Pages printed"},
    {WENDRO_PrinterSensorTemperatureHead, "Head temperature"},
};
}  // namespace

std::map<std::string, QPointer<PrinterWindowController>>& PrinterWindowController::controllers() {
  static std::map<std::string, QPointer<PrinterWindowController>> registry;
  return registry;
}

bool PrinterWindowController::hasWindowControllerForPrinter(const WENDRO_USBPrinterPtr& printer) {
  auto it = controllers().find(printer->keyUSBSerial());
  return it != controllers().end() && it->second;
}

PrinterWindowController* PrinterWindowController::windowControllerForPrinter(const WENDRO_USBPrinterPtr& printer,
                                                                             MainWindow* main) {
  std::string key = printer->keyUSBSerial();
  QPointer<PrinterWindowController>& slot = controllers()[key];
  if (!slot) {
    slot = new PrinterWindowController(main);
    slot->autosave_ = q(key);
  }
  slot->setPrinter(printer);
  return slot;
}

PrinterWindowController::PrinterWindowController(MainWindow* main) : QDialog(main), main_(main) {
  setObjectName("printerWindow");
  form_ = new QFormLayout;
  auto add = [this](const QString& name, const QString& title) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form_->addRow(title, l);
    fields_[name] = l;
  };
  add("statusUSB", "USB status");
  add("statusPrinter", "Printer status");
  for (auto& [key, title] : kRecordFields) add(key, title);
  add("addressPrinter", "Object");

  auto* reset = new QPushButton("Reset Printer\u2026");
  reset->setObjectName("resetPrinter");
  auto* colour = new QPushButton("Color Profile\u2026");
  colour->setObjectName("ibColorManagementButton");
  auto* test = new QPushButton("Test Print\u2026");
  test->setObjectName("testPrintJob");
  test->setToolTip("Hold Ctrl and Alt while clicking");
  auto* close = new QPushButton("Close");
  close->setObjectName("ibCloseWindow");
  close->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(reset);
  buttons->addWidget(colour);
  buttons->addWidget(test);
  buttons->addStretch(1);
  buttons->addWidget(close);
  auto* col = new QVBoxLayout(this);
  col->addLayout(form_);
  col->addLayout(buttons);
  connect(reset, &QPushButton::clicked, this, [this] { resetPrinter(); });
  connect(colour, &QPushButton::clicked, this, [this] { ibColorManagementButton(); });
  connect(test, &QPushButton::clicked, this, [this] { testPrintJob(currentModifiers()); });
  connect(close, &QPushButton::clicked, this, [this] { ibCloseWindow(); });
  connect(this, &QDialog::finished, this, [this](int code) {
    Logger::setDebug(Format("%@-%@...returncode = [%li]", "MainWindow", "openPrinterInfoWindow", long(code)));
    cleanup();
    deleteLater();
  });

  QPointer<PrinterWindowController> self(this);
  registryToken_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->printerSetChanged(); }, Qt::QueuedConnection);
  });
  resize(460, 360);
}

void PrinterWindowController::setPrinter(const WENDRO_USBPrinterPtr& p) {
  printer_ = p;
  setWindowTitle(p ? q(p->description()) : QString("Printer"));
  QPointer<PrinterWindowController> self(this);
  printerToken_ = p ? zelo::observe(*p, "", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
  }) : zelo::ObservationToken();
  refresh();
}

QString PrinterWindowController::statusUSB() {
  QString value = printer_ ? q(printer_->status()) : QString("disappeared");
  Logger::setDebug(Format("status = %@", value.toStdString()));
  QString lower = value.toLower();
  if ((lower.contains("disappeared") || lower.contains("offline")) && !closing_) {
    closing_ = true;
    QTimer::singleShot(0, this, [this] { ibCloseWindow(); });
  }
  return value;
}

QString PrinterWindowController::statusPrinter() const {
  if (!printer_) return "offline";
  return q(printer_->printerStatus().value_or(""));
}

QString PrinterWindowController::addressPrinter() const {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", static_cast<const void*>(printer_.get()));
  return buf;
}

QString PrinterWindowController::fieldText(const QString& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? QString() : it->second->text();
}

void PrinterWindowController::refresh() {
  fields_["statusUSB"]->setText(statusUSB());
  fields_["statusPrinter"]->setText(statusPrinter());
  fields_["addressPrinter"]->setText(addressPrinter());
  for (auto& [key, title] : kRecordFields) {
    zelo::Value v = printer_ ? printer_->objectForKeyedSubscript(key) : zelo::Value();
    const std::string* s = v.asString();
    fields_[key]->setText(v.isNull() ? QString() : s ? q(*s) : q(v.description()));
  }
}

void PrinterWindowController::printerSetChanged() {
  // A printer that left the registry reports no status of its own: its window goes with it.
  if (!printer_ || closing_) return;
  auto all = WENDRO_USBPrinter::printers();
  if (printer_->isReleased() || std::find(all.begin(), all.end(), printer_) == all.end()) {
    closing_ = true;
    ibCloseWindow();
  }
}

void PrinterWindowController::showAsSheet() {
  setWindowModality(Qt::WindowModal);
  open();
  raise();
}

void PrinterWindowController::cleanup() {
  for (auto it = controllers().begin(); it != controllers().end();)
    it = (it->second == this || !it->second) ? controllers().erase(it) : std::next(it);
}

void PrinterWindowController::ibCloseWindow() {
  cleanup();
  if (isVisible()) done(QDialog::Accepted);
  else deleteLater();
}

void PrinterWindowController::closeEvent(QCloseEvent* e) {
  cleanup();
  QDialog::closeEvent(e);
}

void PrinterWindowController::resetPrinter() {
  if (!printer_ || !main_) return;
  auto p = printer_;
  MainWindow* main = main_;
  ibCloseWindow();
  main->confirmResetPrinter(std::vector<WENDRO_USBPrinterPtr>{p});
}

void PrinterWindowController::ibColorManagementButton() {
  Logger::setDebug(Format("Inside %@ => %@... ", "PrinterWindowController", "ibColorManagementButton"));
  if (colorsync_) colorsync_->deleteLater();
  colorsync_ = ColorSyncPreferenceWindowController::windowControllerForPrinter(printer_, this);
  QPointer<ColorSyncPreferenceWindowController> c = colorsync_;
  connect(c, &QDialog::finished, this, [](int code) {
    Logger::setDebug(Format("%@-%@...returncode = [%li]", "PrinterWindowController", "ibColorManagementButton", long(code)));
  });
  QTimer::singleShot(0, this, [c] {
    if (!c) return;
    c->setWindowModality(Qt::WindowModal);
    c->open();
  });
}

void PrinterWindowController::testPrintJob(Qt::KeyboardModifiers modifiers) {
  if (!commandAndOptionHeld(modifiers) || !printer_) return;
  OpenPanelRequest r;
  r.title = r.message = "Select an image to Print";
  r.allowsMultipleSelection = true;
  r.allowedExtensions = {"png", "jpg", "jpeg", "tif", "tiff", "webp", "heic", "gif"};
  std::string last = zelo::Settings::standard().stringForKey("lastPathChooseImage");
  auto lastURL = zelo::Url::withString(last);
  r.directory = lastURL && lastURL->isFileURL() ? q(lastURL->URLByDeletingLastPathComponent().path()) : desktopFolder();
  auto printer = printer_;
  showOpenPanel(this, r, [printer](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) return;
    std::vector<zelo::Url> images;
    for (auto& c : chosen) images.push_back(zelo::Url::fileURLWithPath(c.toStdString()));
    std::string list;
    for (auto& u : images) list += (list.empty() ? "" : ", ") + u.absoluteString();
    Logger::setError(Format("Printing file(s):%@", "(" + list + ")"));
    zelo::Settings::standard().setValue(zelo::Value(images.front().absoluteString()), "lastPathChooseImage");
    auto page = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
    if (!page) return;
    printer->configurePrintPage(page);
    page->setPrinter(printer);
    page->setInputImages(images);
    PrintPanel::initWithPrintPage(page);
  });
}

// ---------------------------------------------------------------- colour-profile window

void fillColorProfileMenu(QMenu* menu, const std::optional<zelo::Url>& current, const std::function<void(QAction*)>& picked,
                          const std::function<void()>& other) {
  auto items = WENDRO_ColorProfiles::colorProfilesMenuNeedsUpdate(menu->objectName().toStdString(), current);
  if (!items) return;
  menu->clear();
  for (auto& i : *items) {
    if (i.kind == WENDRO_ColorProfileMenuItem::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(q(i.title));
    if (i.kind == WENDRO_ColorProfileMenuItem::Kind::Other) {
      a->setObjectName("setColorProfile");
      QObject::connect(a, &QAction::triggered, menu, [other] { other(); });
      continue;
    }
    a->setObjectName("setColorProfileFromMenuItem");
    a->setCheckable(true);
    a->setChecked(i.checked);
    a->setData(q(i.url->absoluteString()));
    a->setProperty("tag", i.tag);
    QObject::connect(a, &QAction::triggered, menu, [picked, a] { picked(a); });
  }
}

ColorSyncPreferenceWindowController* ColorSyncPreferenceWindowController::windowControllerForPrinter(
    const WENDRO_USBPrinterPtr& printer, QWidget* parent) {
  auto* c = new ColorSyncPreferenceWindowController(parent);
  c->printer_ = printer;
  c->setWindowTitle(printer ? q(Format("Color Profile for %@", printer->description())) : QString("Color Profile"));
  return c;
}

ColorSyncPreferenceWindowController::ColorSyncPreferenceWindowController(QWidget* parent) : QDialog(parent) {
  setObjectName("colorProfileWindow");
  menu_ = new QMenu(this);
  menu_->setObjectName(WENDRO_ColorProfiles::kMenuIdentifier);
  button_ = new QToolButton;
  button_->setObjectName("profilePopUp");
  button_->setText("Choose Color Profile");
  button_->setPopupMode(QToolButton::InstantPopup);
  button_->setMenu(menu_);
  chosen_ = new QLabel("The printer's own profile");
  chosen_->setObjectName("chosenProfile");
  auto* import = new QPushButton("Import Profile\u2026");
  import->setObjectName("setColorProfile");
  auto* close = new QPushButton("Close");
  close->setObjectName("ibCloseButton");
  auto* row = new QHBoxLayout;
  row->addWidget(import);
  row->addStretch(1);
  row->addWidget(close);
  auto* col = new QVBoxLayout(this);
  col->addWidget(new QLabel("Profiles in the user's and the system's colour folders:"));
  col->addWidget(button_);
  col->addWidget(chosen_);
  col->addLayout(row);
  connect(menu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(menu_); });
  connect(import, &QPushButton::clicked, this, [this] { setColorProfile(); });
  connect(close, &QPushButton::clicked, this, [this] { ibCloseButton(); });
  resize(420, 160);
}

void ColorSyncPreferenceWindowController::menuNeedsUpdate(QMenu* menu) {
  std::optional<zelo::Url> current;
  if (printer_)
    if (auto u = printer_->urlICCProfile()) current = zelo::Url::withString(*u);
  fillColorProfileMenu(menu, current, [this](QAction* a) { setColorProfileFromMenuItem(a); }, [this] { setColorProfile(); });
}

void ColorSyncPreferenceWindowController::setColorProfileFromMenuItem(QAction* item) {
  if (!printer_ || !item) return;
  printer_->setUrlICCProfile(item->data().toString().toStdString());
  item->setChecked(true);
  chosen_->setText(item->text());
}

void ColorSyncPreferenceWindowController::setColorProfile() {
  OpenPanelRequest r;
  r.title = r.message = "Select color profile";
  r.allowedExtensions = {"icc", "icm"};
  r.directory = downloadsFolder();
  QPointer<ColorSyncPreferenceWindowController> self(this);
  showOpenPanel(this, r, [self](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) return;
    zelo::Url url = zelo::Url::fileURLWithPath(chosen.front().toStdString());
    Logger::setError(Format("setting color profile:%@", url.absoluteString()));
    WENDRO_ColorProfiles::duplicateColorProfileToUserLibrary(url, [self](const zelo::Url& copy, const std::optional<zelo::Error>&) {
      if (self) self->chosen_->setText(QString::fromStdString("Imported: " + copy.lastPathComponent()));
    });
  });
}

void ColorSyncPreferenceWindowController::ibCloseButton() {
  Logger::setDebug(Format("self.window.sheetParent = %@[%@]", parentWidget() ? "printer window" : "(null)",
                          parentWidget() ? parentWidget()->windowTitle().toStdString() : std::string()));
  if (isVisible()) done(QDialog::Accepted);
  else hide();
}

}  // namespace ui
