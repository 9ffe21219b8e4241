// The printer window and the colour-profile window. Neither talks to the printer itself: the reset
// goes through the main window's confirmation, the profile through the catalogue and the printer's setter.
#include "app/ui/PrinterWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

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
// Null becomes empty text and a string is shown as it stands; other values go through their
// description.
QString text(const zelo::Value& v) {
  if (v.isNull()) return {};
  const std::string* s = v.asString();
  return s ? q(*s) : q(v.description());
}
// Entries of the record shown only when the printer's family keeps them, in this order.
const std::vector<std::pair<const char*, const char*>> kFamilyFields = {
    {WENDRO_PrinterMediaClass, "Media class"},
    {WENDRO_PrinterCounterA, "Counter A"},
    {WENDRO_PrinterCounterB, "Counter B"},
    {WENDRO_PrinterCounterP, "Counter P"},
    {WENDRO_PrinterCounterM, "Counter M"},
    {WENDRO_PrinterCounterLifetimeMatte, "Lifetime matte counter"},
};
// "colorTableChecksum610HD" -> "Color table checksum 610 HD"
QString colorTableTitle(const std::string& key) {
  // The key must begin with "colorTable", which rows() checks before calling. For
  // "colorTableChecksum610HD" the rest is "Checksum610HD", the kind "checksum", and what remains
  // after it "610HD", which splits into "610" and " HD".
  std::string rest = key.substr(std::string("colorTable").size());
  std::string kind = rest.rfind("Version", 0) == 0 ? "version" : "checksum";
  // The lower-case kind is as long as the capitalised word in the key, so its size cuts exactly
  // that word off.
  rest = rest.substr(kind.size());
  std::string hd = rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "HD") == 0 ? " HD" : "";
  if (!hd.empty()) rest.resize(rest.size() - 2);
  return q("Color table " + kind + (rest.empty() ? "" : " " + rest) + hd);
}
// A sensor's code, as the DNP printers report their readings: three capitals.
bool isSensorCode(const std::string& key) {
  // The length test also keeps out an empty key, for which all_of alone would be true.
  return key.size() == 3 && std::all_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
}  // namespace

// Builds the rows in display order from the printer's current state; refresh() lays them out. This
// is more than a read: statusUSB() may schedule the window's closing. Without a printer the two
// status rows are the whole list.
std::vector<PrinterWindowController::Row> PrinterWindowController::rows() {
  std::vector<Row> out;
  out.push_back({"statusUSB", "USB status", statusUSB()});
  out.push_back({"statusPrinter", "Printer status", statusPrinter()});
  if (!printer_) return out;
  auto record = printer_->deviceInfoDict();
  // A missing entry gives empty text, not a missing row, so the fixed rows below keep their ids
  // and refresh() need not lay the form out again when one of them turns up.
  auto entry = [&](const char* key) {
    auto it = record.find(key);
    return it == record.end() ? QString() : text(it->second);
  };
  out.push_back({WENDRO_PrinterModel, "Model", q(printer_->makeAndModel()).trimmed()});
  out.push_back({WENDRO_PrinterSerialNumber, "Serial number", entry(WENDRO_PrinterSerialNumber)});
  out.push_back({WENDRO_PrinterFirmwareVersion, "Firmware", entry(WENDRO_PrinterFirmwareVersion)});
  out.push_back({WENDRO_PrinterMediaName, "Media", entry(WENDRO_PrinterMediaName)});
  out.push_back({WENDRO_PrinterMediaType, "Media type", entry(WENDRO_PrinterMediaType)});
  out.push_back({WENDRO_PrinterMediaQty, "Prints left", entry(WENDRO_PrinterMediaQty)});
  out.push_back({WENDRO_PrinterCounterLifetime, "Lifetime counter", entry(WENDRO_PrinterCounterLifetime)});
  out.push_back({WENDRO_PrinterCounterCurrentPage, "Pages printed", QString::number(printer_->currentPageCount())});
  out.push_back({WENDRO_PrinterSensorTemperatureHead, "Head temperature", q(printer_->HDT().value_or(""))});
  // These rows come and go with the record's keys, so a change here alters the list of ids and
  // makes refresh() rebuild the form.
  for (auto& [key, title] : kFamilyFields)
    if (record.count(key)) out.push_back({key, title, entry(key)});
  for (auto& [key, value] : record)
    if (key.rfind("colorTable", 0) == 0) out.push_back({q(key), colorTableTitle(key), text(value)});
  // The head temperature already has its own row above. A second row with the same id would share
  // one slot in fields_, and the first label would never get its text.
  for (auto& [key, value] : record)
    if (isSensorCode(key) && key != WENDRO_PrinterSensorTemperatureHead) out.push_back({q(key), q("Sensor " + key), text(value)});
  return out;
}

// Open windows by the printer's USB serial. The pointers are weak, so an entry whose window has
// been destroyed reads as null and callers must test the pointer as well as the key.
std::map<std::string, QPointer<PrinterWindowController>>& PrinterWindowController::controllers() {
  static std::map<std::string, QPointer<PrinterWindowController>> registry;
  return registry;
}

bool PrinterWindowController::hasWindowControllerForPrinter(const WENDRO_USBPrinterPtr& printer) {
  // Looks up with find, since indexing would add an empty entry for a printer that was merely
  // asked about.
  auto it = controllers().find(printer->keyUSBSerial());
  return it != controllers().end() && it->second;
}

PrinterWindowController* PrinterWindowController::windowControllerForPrinter(const WENDRO_USBPrinterPtr& printer,
                                                                             MainWindow* main) {
  // Gives one window per serial: a live one is reused and handed the printer object passed in,
  // otherwise a new one fills the slot. The slot reference must stay valid to the end, which is
  // one reason why statusUSB(), reached through setPrinter(), puts off its closing rather than
  // erasing the entry at once.
  std::string key = printer->keyUSBSerial();
  QPointer<PrinterWindowController>& slot = controllers()[key];
  if (!slot) {
    slot = new PrinterWindowController(main);
    // The autosave name is part of the settings key, so it has to be set before the frame is
    // restored.
    slot->autosave_ = q(key);
    slot->restoreFrame();
  }
  slot->setPrinter(printer);
  return slot;
}

PrinterWindowController::PrinterWindowController(MainWindow* main) : QDialog(main), main_(main) {
  setObjectName("printerWindow");
  form_ = new QFormLayout;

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
  // Both ways of closing a visible window, done() and the title bar, end in this signal. Deletion
  // is deferred because the dialog is still running its own code when the signal arrives.
  connect(this, &QDialog::finished, this, [this](int code) {
    Logger::setDebug(Format("%@-%@...returncode = [%li]", "MainWindow", "openPrinterInfoWindow", long(code)));
    cleanup();
    deleteLater();
  });

  // The observer holds the window weakly and queues its work on the application object. The
  // pointer is tested when the queued call runs, as the window may have been deleted between the
  // change and the call.
  QPointer<PrinterWindowController> self(this);
  registryToken_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->printerSetChanged(); }, Qt::QueuedConnection);
  });
  resize(460, 360);
}

// Switches the window to another printer, or to none. The new token replaces the one held for the
// former printer, and the closing refresh() shows the new state without waiting for a change to be
// reported.
void PrinterWindowController::setPrinter(const WENDRO_USBPrinterPtr& p) {
  printer_ = p;
  setWindowTitle(p ? q(p->description()) : QString("Printer"));
  QPointer<PrinterWindowController> self(this);
  printerToken_ = p ? zelo::observe(*p, "", [self](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
  }) : zelo::ObservationToken();
  refresh();
}

// Returns the status text and also closes the window once the printer is gone. No printer counts
// as "disappeared", and the comparison ignores case, so "Offline" matches too.
QString PrinterWindowController::statusUSB() {
  QString value = printer_ ? q(printer_->status()) : QString("disappeared");
  Logger::setDebug(Format("status = %@", value.toStdString()));
  QString lower = value.toLower();
  if ((lower.contains("disappeared") || lower.contains("offline")) && !closing_) {
    // The flag lets repeated refreshes schedule one closing at most. The closing waits for the
    // event loop because this runs in the middle of rows(), whose callers still use the window and
    // its registry slot.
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
  // Room enough for a 64-bit address, such as "0x" with 16 digits and the terminator, 19
  // characters in all.
  char buf[32];
  snprintf(buf, sizeof buf, "%p", static_cast<const void*>(printer_.get()));
  return buf;
}

QString PrinterWindowController::fieldText(const QString& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? QString() : it->second->text();
}

// Compares the row ids with those laid out last time and rebuilds the form only when they differ;
// otherwise the existing labels just get new text. At the first call rowIds_ is empty while rows()
// gives at least two rows, so the form is built then.
void PrinterWindowController::refresh() {
  std::vector<Row> next = rows();
  std::vector<QString> ids;
  for (auto& r : next) ids.push_back(r.id);
  if (ids != rowIds_) {
    // An entry came or went: the form is laid out again.
    while (form_->rowCount() > 0) form_->removeRow(0);
    // Removing a form row deletes its widgets, so the label pointers kept here are dead and must
    // go before new ones are stored.
    fields_.clear();
    for (auto& r : next) {
      auto* l = new QLabel;
      l->setObjectName(r.id);
      l->setTextInteractionFlags(Qt::TextSelectableByMouse);
      form_->addRow(r.title, l);
      fields_[r.id] = l;
    }
    rowIds_ = ids;
  }
  for (auto& r : next) fields_[r.id]->setText(r.text);
}

void PrinterWindowController::printerSetChanged() {
  // A printer that left the registry reports no status of its own: its window goes with it.
  if (!printer_ || closing_) return;
  // The search is for this printer pointer, not for its serial: another object registered for the
  // same device does not keep the window open.
  auto all = WENDRO_USBPrinter::printers();
  if (printer_->isReleased() || std::find(all.begin(), all.end(), printer_) == all.end()) {
    // Set before closing so that a refresh still to come does not schedule a second closing.
    // Closing directly is possible here because this runs from a queued call, outside any refresh.
    closing_ = true;
    ibCloseWindow();
  }
}

void PrinterWindowController::showAsSheet() {
  // Blocks the parent window but not the rest of the application. open() returns at once, so the
  // end of the dialog is reported by its finished signal.
  setWindowModality(Qt::WindowModal);
  open();
  raise();
}

// Drops this window's entry and any whose window no longer exists. It may run several times during
// one closing; later passes find nothing of this window left. From then on a request for the same
// printer builds a new window, even if this one still awaits deletion.
void PrinterWindowController::cleanup() {
  for (auto it = controllers().begin(); it != controllers().end();)
    it = (it->second == this || !it->second) ? controllers().erase(it) : std::next(it);
}

void PrinterWindowController::ibCloseWindow() {
  cleanup();
  // For a visible window done() emits finished, whose handler deletes it. A window that was never
  // shown or is already hidden takes the other branch and is deleted from here.
  if (isVisible()) done(QDialog::Accepted);
  else deleteLater();
}

// Each printer's window keeps its own place: its frame is kept under its autosave name.
std::string PrinterWindowController::frameSettingsKey() const { return "windowFrame-" + autosave_.toStdString(); }

void PrinterWindowController::saveFrame() {
  // Kept as "x y width height": a window of 460 by 360 at 100, 80 is stored as "100 80 460 360".
  QRect f = geometry();
  zelo::Settings::standard().setValue(
      zelo::Value(Format("%d %d %d %d", f.x(), f.y(), f.width(), f.height())), frameSettingsKey());
}

void PrinterWindowController::restoreFrame() {
  int x, y, w, h;
  std::string kept = zelo::Settings::standard().stringForKey(frameSettingsKey());
  // The numbers are used only if all four were read and the size is positive; otherwise the size
  // set in the constructor stands.
  if (sscanf(kept.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4 && w > 0 && h > 0) setGeometry(x, y, w, h);
}

void PrinterWindowController::hideEvent(QHideEvent* e) {
  // Hiding is common to the close button and the title bar, so saving here covers both.
  saveFrame();
  QDialog::hideEvent(e);
}

void PrinterWindowController::closeEvent(QCloseEvent* e) {
  // The title bar does not pass through ibCloseWindow(), so the registry entry is dropped here
  // before the base class ends the dialog.
  cleanup();
  QDialog::closeEvent(e);
}

void PrinterWindowController::resetPrinter() {
  if (!printer_ || !main_) return;
  // Printer and main window are copied to locals first, since closing hands this window over for
  // deletion. The confirmation then belongs to the main window and does not depend on this one.
  auto p = printer_;
  MainWindow* main = main_;
  ibCloseWindow();
  main->confirmResetPrinter(std::vector<WENDRO_USBPrinterPtr>{p});
}

void PrinterWindowController::ibColorManagementButton() {
  Logger::setDebug(Format("Inside %@ => %@... ", "PrinterWindowController", "ibColorManagementButton"));
  // A profile window left from an earlier click is not reused; a new one is built with the printer
  // held now.
  if (colorsync_) colorsync_->deleteLater();
  colorsync_ = ColorSyncPreferenceWindowController::windowControllerForPrinter(printer_, this);
  QPointer<ColorSyncPreferenceWindowController> c = colorsync_;
  connect(c, &QDialog::finished, this, [](int code) {
    Logger::setDebug(Format("%@-%@...returncode = [%li]", "PrinterWindowController", "ibColorManagementButton", long(code)));
  });
  // Opened from the event loop, after this click has been handled. By then the profile window may
  // be gone, hence the weak pointer.
  QTimer::singleShot(0, this, [c] {
    if (!c) return;
    c->setWindowModality(Qt::WindowModal);
    c->open();
  });
}

void PrinterWindowController::testPrintJob(Qt::KeyboardModifiers modifiers) {
  // Without both modifier keys the click does nothing and gives no message.
  if (!commandAndOptionHeld(modifiers) || !printer_) return;
  OpenPanelRequest r;
  r.title = r.message = "Select an image to Print";
  r.allowsMultipleSelection = true;
  r.allowedExtensions = {"png", "jpg", "jpeg", "tif", "tiff", "webp", "heic", "gif"};
  std::string last = zelo::Settings::standard().stringForKey("lastPathChooseImage");
  auto lastURL = zelo::Url::withString(last);
  r.directory = lastURL && lastURL->isFileURL() ? q(lastURL->URLByDeletingLastPathComponent().path()) : desktopFolder();
  // The callback holds the printer itself and nothing of this window, so it can finish after the
  // window has closed.
  auto printer = printer_;
  showOpenPanel(this, r, [printer](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) return;
    std::vector<zelo::Url> images;
    for (auto& c : chosen) images.push_back(zelo::Url::fileURLWithPath(c.toStdString()));
    std::string list;
    for (auto& u : images) list += (list.empty() ? "" : ", ") + u.absoluteString();
    Logger::setError(Format("Printing file(s):%@", "(" + list + ")"));
    // Of several images the first one decides where the next open panel starts.
    zelo::Settings::standard().setValue(zelo::Value(images.front().absoluteString()), "lastPathChooseImage");
    auto page = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
    if (!page) return;
    // The printer's configuration goes first so that the model, printer and images set below have
    // the last word.
    printer->configurePrintPage(page);
    // For this printer, or another that can print it should this one drop it.
    page->setPrinterModel(WENDRO_PrinterModelAny);
    page->setPrinter(printer);
    page->setInputImages(images);
    // The page must be complete by now, as the panel shows it at once. The returned pointer is
    // dropped because the panel lives as long as its own window.
    PrintPanel::initWithPrintPage(page);
  });
}

// ---------------------------------------------------------------- colour-profile window

void fillColorProfileMenu(QMenu* menu, const std::optional<zelo::Url>& current, const std::function<void(QAction*)>& picked,
                          const std::function<void()>& other) {
  // Shared by the callers that show a profile menu: they pass what to do for a listed profile and
  // for the entry that asks for a file. Without a list the menu keeps its present entries. Both
  // callbacks are copied into the connections, so whatever they capture must last as long as the
  // menu's actions.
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
    // Each remaining kind of item must carry a URL. Its text travels in the action's data, where
    // setColorProfileFromMenuItem() reads it back.
    a->setData(q(i.url->absoluteString()));
    a->setProperty("tag", i.tag);
    QObject::connect(a, &QAction::triggered, menu, [picked, a] { picked(a); });
  }
}

ColorSyncPreferenceWindowController* ColorSyncPreferenceWindowController::windowControllerForPrinter(
    const WENDRO_USBPrinterPtr& printer, QWidget* parent) {
  auto* c = new ColorSyncPreferenceWindowController(parent);
  c->printer_ = printer;
  // The page is made just to ask whether its class follows a chosen profile, and is then dropped.
  // If none can be made, followsChoice_ keeps its initial value.
  if (auto page = printer ? WENDRO_PrintPage::makeNamed(printer->classForPrintPage()) : nullptr)
    c->followsChoice_ = page->followsColorProfileChoice();
  // A choice its pages would not print with is not offered; profiles can still be imported for others.
  c->button_->setEnabled(c->followsChoice_);
  c->setWindowTitle(printer ? q(Format("Color Profile for %@", printer->description())) : QString("Color Profile"));
  // Comes last because the text depends on both printer_ and followsChoice_.
  c->showChosenProfile();
  return c;
}

ColorSyncPreferenceWindowController::ColorSyncPreferenceWindowController(QWidget* parent) : QDialog(parent) {
  setObjectName("colorProfileWindow");
  menu_ = new QMenu(this);
  // The object name doubles as the menu identifier that fillColorProfileMenu() passes to the
  // catalogue, so it cannot be changed freely.
  menu_->setObjectName(WENDRO_ColorProfiles::kMenuIdentifier);
  button_ = new QToolButton;
  button_->setObjectName("profilePopUp");
  button_->setText("Choose Color Profile");
  button_->setPopupMode(QToolButton::InstantPopup);
  button_->setMenu(menu_);
  chosen_ = new QLabel;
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
  // The menu is filled each time it is about to open, so its entries and tick follow the state at
  // that moment.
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

void ColorSyncPreferenceWindowController::showChosenProfile() {
  std::optional<zelo::Url> url;
  if (printer_)
    if (auto u = printer_->urlICCProfile()) url = zelo::Url::withString(*u);
  if (!followsChoice_) chosen_->setText("This printer's pages always print in their own colour profile");
  else chosen_->setText(url ? q("Printing with: " + url->lastPathComponent()) : QString("Printing with the printer's own profile"));
}

void ColorSyncPreferenceWindowController::setColorProfileFromMenuItem(QAction* item) {
  if (!printer_ || !item || !followsChoice_) return;
  printer_->setUrlICCProfile(item->data().toString().toStdString());
  // Triggering a checkable action toggles it, so picking the profile already in use would remove
  // its tick; this puts it back.
  item->setChecked(true);
  showChosenProfile();
}

void ColorSyncPreferenceWindowController::setColorProfile() {
  OpenPanelRequest r;
  r.title = r.message = "Select color profile";
  r.allowedExtensions = {"icc", "icm"};
  r.directory = downloadsFolder();
  // Choosing and copying both report back later, when this window may already be closed and
  // deleted.
  QPointer<ColorSyncPreferenceWindowController> self(this);
  showOpenPanel(this, r, [self](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) return;
    zelo::Url url = zelo::Url::fileURLWithPath(chosen.front().toStdString());
    Logger::setError(Format("setting color profile:%@", url.absoluteString()));
    // The profile imported in this printer's window is the one it prints with from now on.
    WENDRO_ColorProfiles::duplicateColorProfileToUserLibrary(url, [self](const zelo::Url& copy, const std::optional<zelo::Error>&) {
      // The import itself does not depend on this test; only making the profile the printer's
      // choice does. What is set is the URL of the copy, not of the file that was picked.
      if (!self || !self->printer_ || !self->followsChoice_) return;
      self->printer_->setUrlICCProfile(copy.absoluteString());
      self->showChosenProfile();
    });
  });
}

void ColorSyncPreferenceWindowController::ibCloseButton() {
  Logger::setDebug(Format("self.window.sheetParent = %@[%@]", parentWidget() ? "printer window" : "(null)",
                          parentWidget() ? parentWidget()->windowTitle().toStdString() : std::string()));
  // Neither branch deletes the window: it stays a child of its parent until the parent opens
  // another profile window or is itself destroyed.
  if (isVisible()) done(QDialog::Accepted);
  else hide();
}

}  // namespace ui
