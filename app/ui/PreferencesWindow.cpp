// The preferences window. It writes settings only; the printers and the jobs-folder watch react to them.
#include "app/ui/PreferencesWindow.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <strings.h>

#include "app/AppDelegate.h"
#include "app/ZELO_HotFolderPath.h"
#include "app/ui/Desktop.h"
#include "core/WENDRO_ApplicationServices.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/MyBookmarkDataKit.h"
#include "support/WENDRO_SystemInfo.h"

namespace ui {

using zelo::Format;

namespace {
// Builds a dialog whose widgets mirror stored settings and the hot-folder sets. An edit goes to
// the store first; observers set up in the constructor then bring the stored state back into the
// widgets, so a change made elsewhere shows up the same way. The label map is regrouped by serial
// number into rows_, which the table follows row for row, while the two entry fields decide what
// the buttons offer. Refreshes touch widgets on the Qt thread only and check a QPointer first,
// since the window may be gone by then. Tables and setting controls are refilled under signal
// blockers, so a refresh does not write back.
QString q(const std::string& s) { return QString::fromStdString(s); }
// Ignores case, so "b12" and "B12" compare as equal; the stable sorts that use it keep such
// entries in the order they came in.
bool caseLess(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; }
// Callers get a dictionary of their own: editing it changes nothing until it is written back whole
// with setValue.
zelo::Value::Dict labelMap() { return zelo::Settings::standard().dictionaryForKey(kMapLabelToSerialNumber); }
// Gives nullopt both for a label that is not in the map and for one whose stored value is not a
// string, so callers treat the two alike.
std::optional<std::string> mappedSerial(const std::string& label) {
  auto map = labelMap();
  auto it = map.find(label);
  if (it == map.end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}
// The position in this array is the stored log level, 0 to 2. A new entry also needs the upper
// bound of the clamp in syncControls raised.
const char* kLogLevelNames[] = {"Normal (Default)", "Extra", "Everything"};
// The Halden folder as stored: a path, "~" for the home folder, or a file URL.
std::string haldenPath() {
  std::string p = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden).value_or("");
  if (p.rfind("file://", 0) == 0) p = zelo::Url::percentDecode(p.substr(7));
  const char* home = std::getenv("HOME");
  // Only the "~" itself is replaced: with HOME=/home/op, "~/Halden" becomes "/home/op/Halden". A
  // form such as "~other/x" stays as it is, and so does every "~" path when HOME is not set.
  if (home && (p == "~" || p.rfind("~/", 0) == 0)) p = home + p.substr(1);
  return p;
}
}  // namespace

PreferencesWindow::PreferencesWindow(std::function<void(const std::string& path)> haldenFolderChanged, QWidget* parent)
    : QDialog(parent), haldenFolderChanged_(std::move(haldenFolderChanged)) {
  setObjectName("preferencesWindow");
  setWindowTitle("Preferences");

  // Destination labels.
  table_ = new QTableWidget(0, 1);
  table_->setObjectName("tableViewLabelsAndPrinters");
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  label_ = new QLineEdit;
  label_->setObjectName("senderLabelToAdd");
  label_->setPlaceholderText("Destination label");
  serial_ = new QLineEdit;
  serial_->setObjectName("serialNumberToAdd");
  serial_->setPlaceholderText("Printer serial number");
  add_ = new QPushButton("Add");
  add_->setObjectName("addLabelToPrinterMap");
  remove_ = new QPushButton("Remove");
  remove_->setObjectName("removeLabelFromPrinterMap");
  auto* entry = new QHBoxLayout;
  entry->addWidget(label_);
  entry->addWidget(serial_);
  entry->addWidget(add_);
  entry->addWidget(remove_);
  auto* labels = new QGroupBox("Destination labels");
  auto* lcol = new QVBoxLayout(labels);
  lcol->addWidget(table_);
  lcol->addLayout(entry);

  // The Halden folder.
  halden_ = new QLabel;
  halden_->setObjectName("haldenFolder");
  halden_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* choose = new QPushButton("Choose\u2026");
  choose->setObjectName("setHotFolder");
  auto* open = new QPushButton("Open");
  open->setObjectName("revealHotFolder");
  open->setToolTip("Hold Ctrl to open its job folders too");
  auto* hrow = new QHBoxLayout;
  hrow->addWidget(halden_, 1);
  hrow->addWidget(choose);
  hrow->addWidget(open);
  auto* folder = new QGroupBox("Halden folder");
  folder->setLayout(hrow);

  // Hot folders.
  hotFolders_ = new QTableWidget(0, 3);
  hotFolders_->setObjectName("tableViewHotFolderFolders");
  hotFolders_->setHorizontalHeaderLabels({"On", "Name", "Folder"});
  hotFolders_->verticalHeader()->hide();
  hotFolders_->horizontalHeader()->setStretchLastSection(true);
  hotFolders_->setSelectionBehavior(QAbstractItemView::SelectRows);
  hotFolders_->setMaximumHeight(110);
  auto* hot = new QGroupBox("Hot folders");
  auto* hcol = new QVBoxLayout(hot);
  hcol->addWidget(hotFolders_);

  // Plain settings.
  auto* level = new QComboBox;
  level->setObjectName("debugLogLevel");
  for (const char* n : kLogLevelNames) level->addItem(n);
  auto* paper = new QCheckBox("Print on paper (off: test mode, nothing is printed)");
  paper->setObjectName(kPrefActuallySendPrintCommand);
  auto* keep = new QCheckBox("Keep all printed jobs");
  keep->setObjectName("prefKeepAllPrintedJobs");
  // Loads the three controls from the settings. It is kept as a lambda because the settings
  // observer below runs it again after later changes.
  auto syncControls = [level, paper, keep] {
    auto& s = zelo::Settings::standard();
    // Without the blockers, setting a control here would fire its handler and write the value
    // straight back to the settings.
    QSignalBlocker a(level), b(paper), c(keep);
    // A stored level outside the list is shown as the nearest entry, 7 as "Everything" and -1 as
    // "Normal (Default)"; the stored value itself is left alone.
    level->setCurrentIndex(int(std::clamp<int64_t>(s.integerForKey("debugLogLevel"), 0, 2)));
    paper->setChecked(s.boolForKey(kPrefActuallySendPrintCommand));
    keep->setChecked(s.boolForKey("prefKeepAllPrintedJobs"));
  };
  syncControls();
  connect(level, &QComboBox::currentIndexChanged, this, [](int i) {
    zelo::Settings::standard().setValue(zelo::Value(int64_t(i)), "debugLogLevel");
  });
  connect(paper, &QCheckBox::toggled, this, [](bool on) { zelo::Settings::standard().setValue(zelo::Value(on), kPrefActuallySendPrintCommand); });
  connect(keep, &QCheckBox::toggled, this, [](bool on) { zelo::Settings::standard().setValue(zelo::Value(on), "prefKeepAllPrintedJobs"); });
  auto* form = new QFormLayout;
  form->addRow("Log level", level);
  form->addRow(paper);
  form->addRow(keep);

  // Logs and closing.
  auto* reveal = new QPushButton("Show Log Files");
  reveal->setObjectName("ibReveealLogFolder");
  auto* email = new QPushButton("E-mail Log Files\u2026");
  email->setObjectName("ibEmailButton");
  auto* close = new QPushButton("Close");
  close->setObjectName("ibCloseWindow");
  // Return pressed in an entry field therefore closes the window; it does not add the label.
  close->setDefault(true);
  auto* brow = new QHBoxLayout;
  brow->addWidget(reveal);
  brow->addWidget(email);
  brow->addStretch(1);
  brow->addWidget(close);

  auto* col = new QVBoxLayout(this);
  col->addWidget(labels, 1);
  col->addWidget(folder);
  col->addWidget(hot);
  col->addLayout(form);
  col->addLayout(brow);

  connect(add_, &QPushButton::clicked, this, [this] { addLabelToPrinterMap(); });
  connect(remove_, &QPushButton::clicked, this, [this] { removeLabelFromPrinterMap(); });
  connect(label_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
  connect(serial_, &QLineEdit::textChanged, this, [this] { updateButtons(); });
  // A row the operator selects fills the fields; the current row that focus alone brings does not.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection& selected) {
    // The signal carries only what was newly selected, so clearing the selection gives an empty
    // list and leaves the entry fields as they are. The table has one column, so the first index
    // is enough to tell the row.
    if (!selected.indexes().isEmpty()) tableViewShouldSelectRow(selected.indexes().front().row());
  });
  connect(choose, &QPushButton::clicked, this, [this] { setHotFolder(); });
  connect(open, &QPushButton::clicked, this, [this] { revealHotFolder(currentModifiers()); });
  connect(reveal, &QPushButton::clicked, this, [this] { ibReveealLogFolder(currentModifiers()); });
  connect(email, &QPushButton::clicked, this, [this] { ibEmailButton(); });
  connect(close, &QPushButton::clicked, this, [this] { ibCloseWindow(); });

  // The first fill is made by hand, as the observer below only reports changes that come after it.
  updateTheList();
  QPointer<PreferencesWindow> self(this);
  observationTimeToUpdateTheList_ = zelo::observe(zelo::Settings::standard(), kMapLabelToSerialNumber, [self](const zelo::Change&) {
    // Rebuilt at once on the Qt thread (this window's own changes), else as soon as it runs.
    if (QThread::currentThread() == qApp->thread()) {
      // Updating within the notification means that rows_ already holds this window's own edit
      // when addLabelToPrinterMap looks for the row to select.
      if (self) self->updateTheList();
    } else {
      QMetaObject::invokeMethod(qApp, [self] { if (self) self->updateTheList(); }, Qt::QueuedConnection);
    }
  });
  // Queued even on the Qt thread, so the controls are reloaded after the write that caused it has
  // returned. The lambda holds plain pointers to child widgets of this window, which is why self
  // has to be checked before syncControls runs.
  settingsToken_ = zelo::observe(zelo::Settings::standard(), "", [self, syncControls](const zelo::Change&) {
    QMetaObject::invokeMethod(qApp, [self, syncControls] {
      if (!self) return;
      syncControls();
      self->halden_->setText(q(haldenPath()));
    }, Qt::QueuedConnection);
  });
  halden_->setText(q(haldenPath()));
  connect(hotFolders_, &QTableWidget::cellDoubleClicked, this, [this](int r, int c) { performDoubleClick(r, c); });
  connect(hotFolders_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    auto sets = ZELO_HotFolderPath::folderSets();
    // Rows are matched to sets by position. The list may have become shorter while the rebuild is
    // still waiting in the event loop, so a row past its end is ignored.
    if (item->row() >= int(sets.size())) return;
    // Column 0 is the check box and column 1 the name. The name is written only if it differs,
    // which spares the set a change, and this window a rebuild, when an edit ends with the same
    // text.
    auto& set = sets[size_t(item->row())];
    // What the operator changes goes straight to the set: enabling starts its watch.
    if (item->column() == 0) set->setEnabled(item->checkState() == Qt::Checked);
    else if (item->column() == 1 && item->text().toStdString() != set->name()) set->setName(item->text().toStdString());
  });
  hotFolderToken_ = zelo::observe(ZELO_HotFolderPath::classObservable(), "", [self](const zelo::Change& c) {
    // A change marked as prior leads to no rebuild.
    if (c.isPrior) return;
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->updateHotFolders(); }, Qt::QueuedConnection);
  });
  updateHotFolders();
  resize(620, 640);
}

// Calls still waiting in the event loop when the window goes find their QPointer null and do
// nothing.
PreferencesWindow::~PreferencesWindow() = default;

// ---------------------------------------------------------------- label rows

void PreferencesWindow::updateTheList() {
  // Turns the map from labels to serials round, so that each printer is followed by its labels.
  // For example A→S2, B→S1 and C→S2 give the rows S1, B, S2, A, C. Entries whose value is not a
  // string get no row.
  std::map<std::string, std::vector<std::string>> bySerial;
  for (auto& [label, serial] : labelMap())
    if (auto* s = serial.asString()) bySerial[*s].push_back(label);
  std::vector<std::string> serials;
  for (auto& [s, _] : bySerial) serials.push_back(s);
  std::stable_sort(serials.begin(), serials.end(), caseLess);
  // rows_ and the table must stay the same length and order, since a row number taken from one is
  // used as an index into the other.
  rows_.clear();
  for (auto& s : serials) {
    rows_.push_back({true, s, ""});
    auto labels = bySerial[s];
    std::stable_sort(labels.begin(), labels.end(), caseLess);
    for (auto& l : labels) rows_.push_back({false, s, l});
  }
  QSignalBlocker b(table_);
  table_->setRowCount(int(rows_.size()));
  for (int r = 0; r < int(rows_.size()); ++r) {
    // The four spaces only indent a label under its printer on screen. Lookups go through rows_,
    // which keeps the bare label.
    auto* item = new QTableWidgetItem(q(rows_[size_t(r)].isPrinter ? rows_[size_t(r)].serial : "    " + rows_[size_t(r)].label));
    if (rows_[size_t(r)].isPrinter) {
      // A printer row heads its labels.
      QFont f = item->font();
      f.setBold(true);
      item->setFont(f);
      item->setBackground(palette().alternateBase());
    }
    table_->setItem(r, 0, item);
  }
  // The list changes when the map does, and both the Add title and the Remove state depend on what
  // the map holds for the typed label.
  updateButtons();
}

void PreferencesWindow::tableViewShouldSelectRow(int row) {
  if (row < 0 || row >= int(rows_.size())) {
    label_->clear();
    serial_->clear();
    return;
  }
  const Row& r = rows_[size_t(row)];
  // A printer row leaves the label field alone, so a label already typed can be paired with the
  // printer just clicked.
  if (!r.isPrinter) label_->setText(q(r.label));
  serial_->setText(q(r.serial));
}

// The label must be mapped, and a serial, if one is typed, must be the mapped one. With A→S1, the
// label A can be removed with an empty serial or S1, but not with S2, where titleForAddLabelButton
// offers "Replace" instead.
bool PreferencesWindow::canRemoveLabel() const {
  auto mapped = mappedSerial(label_->text().toStdString());
  std::string serial = serial_->text().toStdString();
  return mapped && (serial.empty() || serial == *mapped);
}

// Only the wording changes: addLabelToPrinterMap does the same assignment for a new label and for
// one that is being moved to another printer.
QString PreferencesWindow::titleForAddLabelButton() const {
  auto mapped = mappedSerial(label_->text().toStdString());
  std::string serial = serial_->text().toStdString();
  return mapped && !serial.empty() && serial != *mapped ? "Replace" : "Add";
}

void PreferencesWindow::updateButtons() {
  add_->setText(titleForAddLabelButton());
  remove_->setEnabled(canRemoveLabel());
}

// Searches printer rows by serial number and label rows by label, matching case exactly. There is
// no early exit, so the last match wins if a label is spelled like a serial number. Returns -1 for
// an empty or unknown text.
int PreferencesWindow::rowForLabel(const std::string& label) const {
  if (label.empty()) return -1;
  int found = -1;
  for (int r = 0; r < int(rows_.size()); ++r) {
    const Row& row = rows_[size_t(r)];
    if (row.isPrinter ? row.serial == label : row.label == label) found = r;
  }
  return found;
}

void PreferencesWindow::addLabelToPrinterMap() {
  std::string label = label_->text().toStdString(), serial = serial_->text().toStdString();
  if (label.empty() || serial.empty()) {
    beep();
    return;
  }
  // The map is stored as one value, so it is read, changed and written back whole. The observer on
  // its key rebuilds the rows; nothing here touches them.
  auto map = labelMap();
  map[label] = zelo::Value(serial);
  zelo::Settings::standard().setValue(zelo::Value(map), kMapLabelToSerialNumber);
  QPointer<PreferencesWindow> self(this);
  // The row is looked up when the timer fires, not now, because the new label may shift the rows
  // below it.
  QTimer::singleShot(50, this, [self, label] {
    if (!self) return;
    int r = self->rowForLabel(label);
    // With the selection model silent, selecting the row does not run tableViewShouldSelectRow, so
    // anything the operator has typed in the meantime stays.
    QSignalBlocker b(self->table_), c(self->table_->selectionModel());
    self->table_->clearSelection();
    if (r >= 0) self->table_->selectRow(r);
  });
}

void PreferencesWindow::removeLabelFromPrinterMap() {
  std::string label = label_->text().toStdString();
  if (label.empty()) {
    beep();
    return;
  }
  auto map = labelMap();
  // Writes only when something was erased, so an unknown label causes no change notice. The serial
  // field is not looked at here; that condition is applied by canRemoveLabel through the button's
  // enabled state.
  if (map.erase(label)) zelo::Settings::standard().setValue(zelo::Value(map), kMapLabelToSerialNumber);
}

// ---------------------------------------------------------------- hot folders

void PreferencesWindow::updateHotFolders() {
  auto sets = ZELO_HotFolderPath::folderSets();
  // Rebuilt later, never inside a change of a cell the operator may still be editing.
  QPointer<PreferencesWindow> self(this);
  auto refresh = [self](const zelo::Change& c) {
    if (c.isPrior) return;
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->updateHotFolders(); }, Qt::QueuedConnection);
  };
  // The sets may have changed since the last call, so the old observations are dropped and each
  // set now listed gets three new ones: two sets give six tokens. Without the clear, they would
  // pile up with every rebuild.
  hotFolderSetTokens_.clear();
  for (auto& set : sets)
    for (const char* key : {"name", "URL", "watched"}) hotFolderSetTokens_.push_back(zelo::observe(*set, key, refresh));
  // Placing items in the table emits itemChanged, whose handler would otherwise call setEnabled
  // and setName on the sets while they are only being displayed.
  QSignalBlocker b(hotFolders_);
  hotFolders_->setRowCount(int(sets.size()));
  for (int r = 0; r < int(sets.size()); ++r) {
    auto& set = sets[size_t(r)];
    auto* on = new QTableWidgetItem;
    // The editable flag is left out, so the box can be ticked but the "Not watched" text cannot be
    // typed over. The name cell keeps the default flags and can be edited in place.
    on->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    on->setCheckState(set->enabled() ? Qt::Checked : Qt::Unchecked);
    // On, but its folder cannot be made: the row says so, and why.
    auto hot = std::dynamic_pointer_cast<ZELO_HotFolderPath>(set);
    // The condition groups as (hot and enabled): a set that is switched off, or is of another type
    // so that the cast gives null, shows no problem.
    if (auto why = hot && set->enabled() ? hot->watchProblem() : std::nullopt) {
      on->setText("Not watched");
      on->setToolTip(q(*why));
    }
    hotFolders_->setItem(r, 0, on);
    hotFolders_->setItem(r, 1, new QTableWidgetItem(q(set->name())));
    auto* path = new QTableWidgetItem(q(set->URL().path()));
    path->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    path->setToolTip("Double-click to choose another folder");
    hotFolders_->setItem(r, 2, path);
  }
}

void PreferencesWindow::performDoubleClick(int row, int column) {
  // Only the folder's cell chooses; elsewhere in the row a double click does nothing here.
  auto sets = ZELO_HotFolderPath::folderSets();
  if (column != 2 || row < 0 || row >= int(sets.size())) return;
  // The cell is not updated here; the observer on the set's "URL" key does that through
  // updateHotFolders.
  sets[size_t(row)]->choose(hotFolders_->window());
}

// ---------------------------------------------------------------- Halden folder

void PreferencesWindow::setHotFolder() {
  Logger::setDebug(Format("Inside %@ => %@... ", "TPreferencesWindowController", "setHotFolder:"));
  Logger::setDebug(Format("Inside %@ => %@...", "TPreferencesWindowController", "doNSOpenPanelWithParameters:"));
  Logger::setDebug(Format("[panel] canChooseDirectory = %@", "YES"));
  Logger::setDebug(Format("[panel] canChooseFiles = %@", "NO"));
  OpenPanelRequest r;
  r.message = r.title = "Please Choose the ZELO Halden folder";
  r.prompt = "Select";
  r.canChooseFiles = false;
  r.canChooseDirectories = true;
  r.directory = q(haldenPath());
  // The settings are written even if this window has gone before the panel answers. Only the call
  // to haldenFolderChanged_ needs the window to be alive.
  QPointer<PreferencesWindow> self(this);
  showOpenPanel(this, r, [self](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) {
      Logger::setDebug(Format("Inside %@ => %@... User Cancelled...", "TPreferencesWindowController", "doNSOpenPanelWithParameters:"));
      return;
    }
    std::string path = chosen.front().toStdString();
    Logger::setDebug(Format("Inside %@ => %@... User selected %@", "TPreferencesWindowController", "doNSOpenPanelWithParameters:", path));
    if (path.empty()) return;
    // All four settings steps come before haldenFolderChanged_, so whoever it calls finds the new
    // folder already stored.
    auto& s = zelo::Settings::standard();
    s.setValue(zelo::Value(path), prefFolderPathString);
    s.setValue(zelo::Value(true), prefFolderPathAliasDataIsValidString);
    MyBookmarkDataKit::savePath(path, prefFolderPathAliasDataString);
    s.setValue(zelo::Value(true), kPrefUrlZeloHaldenFolderEnable);
    if (self && self->haldenFolderChanged_) self->haldenFolderChanged_(path);
  });
}

void PreferencesWindow::revealHotFolder(Qt::KeyboardModifiers modifiers) {
  Logger::setDebug(Format("Inside %@ => %@... ", "TPreferencesWindowController", "revealHotFolder:"));
  std::string path = haldenPath();
  bool command = commandHeld(modifiers);
  // Path and modifier state are taken at the click and carried as copies. With qApp as the
  // context, the folders open even if this window is closed first.
  QTimer::singleShot(0, qApp, [path, command] {
    if (path.empty()) return;
    openWithDesktop(path);
    if (!command) return;
    for (const char* sub : {"Jobs To Be Printed---NEW", "Jobs Printed---NEW"}) {
      std::error_code ec;
      // A subfolder that is missing or cannot be examined is skipped: the error_code overload
      // returns false instead of throwing.
      std::string p = path + "/" + sub;
      if (std::filesystem::is_directory(p, ec)) openWithDesktop(p);
    }
  });
}

// ---------------------------------------------------------------- logs

std::vector<std::string> PreferencesWindow::logFiles() {
  std::vector<std::string> out;
  auto current = Logger::logFile();
  if (!current) return out;
  std::filesystem::path c(*current);
  // For a current log "/logs/App.log" this gives "/logs/App.old.log". Its extension is still
  // ".log", so it passes the check below.
  std::filesystem::path old = c.parent_path() / (c.stem().string() + ".old.log");
  // The current log is tested first, and ibReveealLogFolder relies on this order when it opens
  // only the front entry.
  for (auto& p : {c, old}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && p.extension() == ".log") out.push_back(p.string());
  }
  return out;
}

void PreferencesWindow::ibReveealLogFolder(Qt::KeyboardModifiers modifiers) {
  Logger::setDebug(Format("Inside %@ => %@...", "TPreferencesWindowController", "ibReveealLogFolder:"));
  bool command = commandHeld(modifiers);
  auto files = logFiles();
  std::string list;
  for (auto& f : files) list += (list.empty() ? "" : ", ") + f;
  Logger::setDebug(Format("Inside %@ => %@...locating log files: %@", "TPreferencesWindowController", "ibReveealLogFolder:", "(" + list + ")"));
  if (!files.empty()) revealInFileManager(files);
  // With files found, the modifier opens the first one in addition to revealing them all. With
  // none, it beeps whether or not the modifier is held.
  if (command || files.empty()) {
    if (!files.empty()) openWithDesktop(files.front());
    else beep();
  }
}

void PreferencesWindow::ibEmailButton() {
  Logger::setDebug(Format("Inside %@ => %@...", "TPreferencesWindowController", "ibEmailButton:"));
  auto files = logFiles();
  QString body = "We've fallen and wanna get up...\n\n";
  std::string list;
  for (auto& f : files) list += (list.empty() ? "" : ", ") + f;
  Logger::setDebug(Format("Inside %@ => %@...appending log files: %@", "TPreferencesWindowController", "ibEmailButton:", "(" + list + ")"));
  QString subject = QString::fromStdString(Format("Log(s) From %@.app", WENDRO_NSBundle::mainBundle().name));
  // Runs on qApp with copies of its data, so it does not depend on this window, which closes
  // itself shortly after without waiting for a result.
  QTimer::singleShot(10, qApp, [subject, body, files] { composeEmail(subject, body, files); });
  QPointer<PreferencesWindow> self(this);
  QTimer::singleShot(300, this, [self] { if (self) self->ibCloseWindow(); });
}

void PreferencesWindow::ibCloseWindow() {
  QPointer<PreferencesWindow> self(this);
  // Deferred by one turn of the event loop so that the click handler that asked for it returns
  // before the dialog ends. The result 1 is QDialog::Accepted.
  QTimer::singleShot(0, this, [self] { if (self) self->done(1); });
}

}  // namespace ui
