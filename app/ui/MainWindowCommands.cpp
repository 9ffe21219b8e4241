// The main window's commands: menus and context menus with what their items carry, validation, the
// printer and preferences windows, the hidden test print, the trash with undo, reveal and reset.
// A command on a row acts on that row's object as the table shows it, sorted or not.
#include <QApplication>
#include <QHeaderView>
#include <QMenuBar>
#include <QTimer>
#include <QUndoCommand>
#include <filesystem>

#include "app/ui/Desktop.h"
#include "app/ui/MainWindow.h"
#include "app/ui/PreferencesWindow.h"
#include "app/ui/PrintPanel.h"
#include "app/ui/PrinterWindow.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

namespace ui {

using zelo::Format;

namespace {

// File names without their folders, for the log: "/a/x.jpg" and "/b/y.jpg" give "(x.jpg, y.jpg)",
// an empty list gives "()".
std::string names(const std::vector<std::string>& paths) {
  std::string out = "(";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + std::filesystem::path(paths[i]).filename().string();
  return out + ")";
}

std::vector<std::string> pathsOf(const std::vector<zelo::Url>& files) {
  std::vector<std::string> out;
  for (auto& u : files) out.push_back(u.path());
  return out;
}

// One move to the trash on the undo stack. The files are already in the trash when it is pushed,
// so its first redo (the stack's own, on push) does nothing; a later redo asks again.
class TrashCommand : public QUndoCommand {
 public:
  // Shared between the command and the alert's reply, which can arrive after redo has returned.
  // The reply holds its own reference, so it can still write its result should the stack have
  // deleted the command by then.
  struct State {
    std::vector<zelo::Url> files;
    std::map<std::string, std::string> moved;  // former path -> place in the trash
  };
  TrashCommand(MainWindow* w, std::shared_ptr<State> s) : w_(w), s_(std::move(s)) { setText("Move Files to Trash"); }

  void redo() override {
    if (!pushed_) {
      pushed_ = true;
      return;
    }
    // Copies for the reply, which must not capture this: the command belongs to the undo stack and
    // may be gone when the operator answers.
    QPointer<MainWindow> w = w_;
    auto s = s_;
    showAlert(w, {"Really Move Selected Job files to the Trash?", "", {"Move to Trash", "Cancel"}}, [w, s](int answer) {
      if (answer == 1000) {
        Logger::setError(Format("Moving job files to the trash: %@", names(pathsOf(s->files))));
        // The map is replaced, since a file moved again may get another place in the trash than
        // before; the next undo needs the new one.
        s->moved = ui::moveToTrash(pathsOf(s->files));
      } else if (w) {
        // Cancelled: step back, so that the redo stays on offer and the undo has nothing to restore.
        s->moved.clear();
        // The stack counted the command as redone when redo returned, before the answer came.
        // Undoing it moves the stack's position back; with moved emptied first, the loop in undo
        // has no entries to restore.
        w->undoStack()->undo();
      }
    });
  }

  void undo() override {
    // Only files that were really moved are in the map. Its key is the former path, its value the
    // place in the trash, while restoreFromTrash takes the place in the trash first.
    for (auto& [former, trashed] : s_->moved) {
      Logger::setError(Format("Restoring %@ from the trash", std::filesystem::path(trashed).filename().string()));
      restoreFromTrash(trashed, former);
    }
    s_->moved.clear();
  }

 private:
  QPointer<MainWindow> w_;
  std::shared_ptr<State> s_;
  // False only until the stack's own redo on push; from then on each redo asks the operator.
  bool pushed_ = false;
};

// The object name is more than a label: validateMenuItem and the context menu code choose by it
// what to do, and the main menus' show and hide handlers skip actions that have none.
QAction* addItem(QMenu* m, const char* name, const QString& title) {
  QAction* a = m->addAction(title);
  a->setObjectName(name);
  return a;
}

}  // namespace

PreferencesWindow* MainWindow::fPrefWindowController() const { return prefs_.data(); }

// A null action, or one whose data holds no Carried, gives the default value with Kind::Nothing,
// so callers only need to test the kind.
Carried MainWindow::carried(QAction* a) { return a ? a->data().value<Carried>() : Carried{}; }
void MainWindow::carry(QAction* a, Carried c) { a->setData(QVariant::fromValue(std::move(c))); }

// ---------------------------------------------------------------- menus

void MainWindow::buildMenus() {
  // Each item is asked whether it may act as its menu shows and again as it fires: its key fires it
  // whatever the menu showed last, so outside a shown menu it stays enabled for its key.
  auto serve = [this](QAction* a, std::function<void()> act) {
    connect(a, &QAction::triggered, this, [this, a, act] {
      if (validateMenuItem(a)) act();
    });
  };
  QMenu* file = menuBar()->addMenu("File");
  QAction* prefs = addItem(file, "ibOpenPrefPanel", "Preferences\u2026");
  prefs->setShortcut(QKeySequence::Preferences);
  serve(prefs, [this] { ibOpenPrefPanel(); });
  deleteAction_ = addItem(file, "deleteSelectedPages", "Move Selected Page to Trash");
  deleteAction_->setShortcut(QKeySequence::Delete);
  serve(deleteAction_, [this] { deleteSelectedPages(); });
  // The hidden test print: in no menu, on the window for its key, and only with Ctrl and Alt held.
  auto* test = new QAction("Test Print\u2026", this);
  test->setObjectName("chooseTestPrint");
  test->setShortcut(QKeySequence("Ctrl+Alt+T"));
  addAction(test);
  // The modifiers are read as the action fires and passed on, so chooseTestPrint itself can refuse
  // when Ctrl and Alt are not both held.
  serve(test, [this] { chooseTestPrint(currentModifiers()); });
  file->addSeparator();
  QAction* quit = addItem(file, "terminate", "Quit");
  quit->setShortcut(QKeySequence::Quit);
  serve(quit, [] { QApplication::quit(); });

  QMenu* edit = menuBar()->addMenu("Edit");
  // The stack enables and disables these two as its position changes. They get no object name,
  // which is how the loops below tell them apart from the window's own items.
  QAction* u = undo_->createUndoAction(this, "Undo");
  u->setShortcut(QKeySequence::Undo);
  QAction* r = undo_->createRedoAction(this, "Redo");
  r->setShortcut(QKeySequence::Redo);
  edit->addAction(u);
  edit->addAction(r);

  QMenu* view = menuBar()->addMenu("View");
  QAction* pv = addItem(view, "toggleQuickLookPreviewPanel", "Preview");
  pv->setShortcut(QKeySequence("Space"));
  serve(pv, [this] { toggleQuickLookPreviewPanel(); });
  QAction* sus = addItem(view, "togglePrintersSuspended", "Suspend or Resume All Printers");
  serve(sus, [this] { togglePrintersSuspended(); });

  // The undo stack's own items keep the state it gives them.
  for (QMenu* m : {file, edit, view}) {
    connect(m, &QMenu::aboutToShow, this, [this, m] {
      for (QAction* a : m->actions())
        if (!a->objectName().isEmpty()) a->setEnabled(validateMenuItem(a));
    });
    // A disabled action does not answer its shortcut. If File was opened with no row selected, the
    // trash item was disabled; without this step the Delete key would stay dead after a row is
    // selected later. The check in serve still decides when the key fires it.
    connect(m, &QMenu::aboutToHide, this, [m] {
      for (QAction* a : m->actions())
        if (!a->objectName().isEmpty()) a->setEnabled(true);
    });
  }
}

void MainWindow::buildContextMenus() {
  // One menu for each job table, made once and filled again at every request. The lambdas
  // therefore pass the action itself, whose carried files are read as it fires.
  auto jobMenu = [this](QTableView* t) {
    auto* m = new QMenu(t);
    QAction* reveal = addItem(m, "revealInFinder", "Reveal Job Files in File Manager");
    QAction* trash = addItem(m, "moveToTrash", "Move Job Files to Trash");
    connect(reveal, &QAction::triggered, this, [this, reveal] { revealInFinder(reveal); });
    connect(trash, &QAction::triggered, this, [this, trash] { moveToTrash(trash); });
    // Keyed by the widget that receives the request, so a table and its header each have their own
    // entry.
    contextMenus_[t] = m;
  };
  jobMenu(printing_);
  jobMenu(waiting_);
  auto* pm = new QMenu(printers_);
  QAction* info = addItem(pm, "openPrinterInfoWindow", "Show Printer Window");
  QAction* reset = addItem(pm, "confirmResetPrinter", "Reset Printer");
  connect(info, &QAction::triggered, this, [this, info] {
    // Read at the time of the click: printersContextMenuNeedsUpdate puts the printer of the
    // clicked row here, or nothing for a click outside the rows.
    Carried c = carried(info);
    Logger::setDebug(Format("%@-%@...chcking if sender is menuitem", "MainWindow", "openPrinterInfoWindow"));
    if (c.kind == Carried::Kind::Printer) openPrinterInfoWindow(c.printer);
    else Logger::setError(Format("%@-%@...sender is %@.. NOT WENDRO_USBPrinter.class", "MainWindow", "openPrinterInfoWindow", "menu item"));
  });
  connect(reset, &QAction::triggered, this, [this, reset] { confirmResetPrinter(reset); });
  contextMenus_[printers_] = pm;
  for (QTableView* t : {printers_, printing_, waiting_}) {
    auto* hm = new QMenu(t->horizontalHeader());
    contextMenus_[t->horizontalHeader()] = hm;
    connect(t, &QWidget::customContextMenuRequested, this, [this, t](const QPoint& p) {
      QMenu* m = contextMenus_[t];
      menuNeedsUpdate(m, t, p);
      // Validation must follow the filling, because for reveal, trash and reset it depends on what
      // the items now carry.
      for (QAction* a : m->actions()) a->setEnabled(validateMenuItem(a));
      // A scroll area reports the point in its viewport's coordinates, so the viewport maps it to
      // the screen. Mapping it from the table would shift the menu by the header's height.
      m->popup(t->viewport()->mapToGlobal(p));
    });
    connect(t->horizontalHeader(), &QWidget::customContextMenuRequested, this, [this, t](const QPoint& p) {
      QMenu* m = contextMenus_[t->horizontalHeader()];
      // No validation follows here: filling sets the enabled state itself, and validateMenuItem
      // answers true for the column items, which would enable the last shown column's item again.
      menuNeedsUpdate(m, t->horizontalHeader(), p);
      m->popup(t->horizontalHeader()->mapToGlobal(p));
    });
  }
}

QMenu* MainWindow::contextMenuFor(QWidget* w) const {
  auto it = contextMenus_.find(w);
  return it == contextMenus_.end() ? nullptr : it->second;
}

void MainWindow::menuNeedsUpdate(QMenu* menu, QWidget* hit, const QPoint& point) {
  // The widget decides how the menu is filled. Headers ignore the point, since their menu lists
  // the columns wherever it was opened; for a widget not listed the menu is left as it is.
  if (hit == printing_) tableViewUpdateContextMenu(printing_, pagesPrintingModel_, point, menu);
  else if (hit == waiting_) tableViewUpdateContextMenu(waiting_, pagesWaitingModel_, point, menu);
  else if (hit == printers_) printersContextMenuNeedsUpdate(menu, point);
  else
    for (QTableView* t : {printers_, printing_, waiting_})
      if (hit == t->horizontalHeader()) tableViewHeaderContextMenuNeedsUpdate(t, menu);
}

void MainWindow::tableViewUpdateContextMenu(QTableView* table, PageFilterModel* model, const QPoint& point, QMenu* menu) {
  // rowAt gives -1 below the last row. The carried value then stays Nothing, and the items get
  // their general titles.
  int row = table->rowAt(point.y());
  auto pages = model->arrangedPages();
  Carried c;
  QString label;
  if (row >= 0 && row < int(pages.size())) {
    QModelIndexList selected = table->selectionModel()->selectedRows();
    // A click on one of several selected rows means all of them, a click elsewhere just the row
    // under the pointer. With rows 1 and 3 selected, a click on 3 carries the files of both; with
    // row 2 under the pointer and not selected, only those of row 2.
    bool multi = table->selectionModel()->isRowSelected(row, {}) && selected.size() > 1;
    // Set even when the pages turn out to have no files. The items then stay enabled, and the
    // trash command answers the empty list with a beep.
    c.kind = Carried::Kind::Files;
    if (multi) {
      std::sort(selected.begin(), selected.end());
      for (auto& i : selected)
        for (auto& u : pages[size_t(i.row())]->fileURLs().value_or(std::vector<zelo::Url>{})) c.files.push_back(u);
    } else {
      c.files = pages[size_t(row)]->fileURLs().value_or(std::vector<zelo::Url>{});
    }
    label = multi ? "selected items" : "selected item";
  }
  for (QAction* a : menu->actions()) {
    // Done for an empty value too, so that an item never keeps the files of an earlier click.
    carry(a, c);
    if (a->objectName() == "revealInFinder")
      a->setText(label.isEmpty() ? "Reveal Job Files in File Manager" : QString("Reveal \"%1\" in File Manager").arg(label));
    if (a->objectName() == "moveToTrash")
      a->setText(label.isEmpty() ? "Move Job Files to Trash" : QString("Move \"%1\" to the Trash").arg(label));
  }
}

void MainWindow::printersContextMenuNeedsUpdate(QMenu* menu, const QPoint& point) {
  int row = printers_->rowAt(point.y());
  auto printers = printerSort_->arrangedPrinters();
  bool onRow = row >= 0 && row < int(printers.size());
  Carried c;
  if (onRow) {
    c.kind = Carried::Kind::Printer;
    // The item shares ownership of the printer until the menu is filled again or
    // confirmResetPrinter empties the item.
    c.printer = printers[size_t(row)];
  }
  for (QAction* a : menu->actions()) {
    carry(a, c);
    if (a->objectName() == "confirmResetPrinter") {
      a->setText(onRow ? QString::fromStdString(Format("Reset \"%@\" ", c.printer->description())) : QString("Reset Printer"));
      a->setEnabled(onRow);
    }
  }
}

namespace {
// Hidden columns add 0 and shown ones 1: four columns with one hidden give 3. Both the header menu
// and the toggle use it to keep the last column.
int shownColumns(QTableView* table) {
  int n = 0;
  for (int col = 0; col < table->model()->columnCount(); ++col) n += !table->isColumnHidden(col);
  return n;
}
}  // namespace

void MainWindow::tableViewHeaderContextMenuNeedsUpdate(QTableView* table, QMenu* menu) {
  // Built anew each time, since titles, check marks and the number of shown columns may have
  // changed. Clearing deletes the old actions, which the menu owns.
  menu->clear();
  QAbstractItemModel* m = table->model();
  const int shown = shownColumns(table);
  for (int col = 0; col < m->columnCount(); ++col) {
    // The column items share one object name; the carried column number tells them apart.
    QAction* a = addItem(menu, "toggleTableColumnHidden", m->headerData(col, Qt::Horizontal).toString());
    a->setCheckable(true);
    a->setChecked(!table->isColumnHidden(col));
    // The last column shown stays: without a header there is nowhere to bring the others back.
    a->setEnabled(table->isColumnHidden(col) || shown > 1);
    Carried c;
    c.kind = Carried::Kind::Column;
    c.column = col;
    carry(a, c);
    connect(a, &QAction::triggered, this, [this, a] { toggleTableColumnHidden(a); });
    // toggleTableColumnHidden serves all three tables and finds the right one through this
    // property. The menu is a child of the table's header, so the table outlives the item that
    // points to it.
    a->setProperty("table", QVariant::fromValue<QObject*>(table));
  }
}

void MainWindow::toggleTableColumnHidden(QAction* item) {
  Carried c = carried(item);
  auto* table = qobject_cast<QTableView*>(item->property("table").value<QObject*>());
  if (c.kind != Carried::Kind::Column || !table) return;
  bool hide = !table->isColumnHidden(c.column);
  // Checked again here, because the method is public and can be called without the header menu,
  // where the last column's item is disabled.
  if (hide && shownColumns(table) <= 1) return;
  table->setColumnHidden(c.column, hide);
}

// Besides answering, this renames the trash item, so it runs both before a menu shows and before
// an action fires. Items with no rule of their own are allowed.
bool MainWindow::validateMenuItem(QAction* item) {
  Logger::setVerbose(Format("%s %@", "validateMenuItem", item->text().toStdString()));
  const QString name = item->objectName();
  if (name == "deleteSelectedPages") {
    // Counts the selected rows of both job tables, not their files: two printing and one waiting
    // give 3 and the title "Move Selected Pages to Trash", a single row gives "Page".
    long n = printing_->selectionModel()->selectedRows().size() + waiting_->selectionModel()->selectedRows().size();
    item->setText(QString::fromStdString(Format("Move Selected Page%s to Trash", n > 1 ? "s" : "")));
    return n > 0;
  }
  // Only the kind is tested. revealInFinder and moveToTrash examine the files themselves through
  // fileList.
  if (name == "confirmResetPrinter" || name == "revealInFinder" || name == "moveToTrash")
    return carried(item).kind != Carried::Kind::Nothing;
  return true;
}

// ---------------------------------------------------------------- windows

void MainWindow::openPrinterInfoWindowForRow(QTableView* table, int row) {
  Logger::setDebug(Format("%@-%@...sender is %@", "MainWindow", "openPrinterInfoWindow", table->objectName().toStdString()));
  // The row's printer as the (possibly sorted) table shows it.
  WENDRO_USBPrinterPtr p = table == printers_ ? printerSort_->printerAt(row) : nullptr;
  if (!p) {
    Logger::setDebug(Format("%@-%@...chcking if sender is menuitem", "MainWindow", "openPrinterInfoWindow"));
    Logger::setError(Format("%@-%@...cannot handle sender is %@", "MainWindow", "openPrinterInfoWindow",
                            table->objectName().toStdString()));
    return;
  }
  openPrinterInfoWindow(p);
}

void MainWindow::openPrinterInfoWindow(const WENDRO_USBPrinterPtr& printer) {
  if (!printer) return;
  PrinterWindowController* c = PrinterWindowController::windowControllerForPrinter(printer, this);
  // The sheet opens on the next turn of the event loop, after the double click or menu that asked
  // for it has been handled. The controller may be deleted in between, which the guard notices.
  QPointer<PrinterWindowController> guard(c);
  QTimer::singleShot(0, this, [guard] {
    if (guard) guard->showAsSheet();
  });
}

void MainWindow::ibOpenPrefPanel() {
  Logger::setDebug(Format("%@-%@...", "MainWindow", "ibOpenPrefPanel"));
  // Each call builds a new window. The old one is deleted later by the event loop, so it is not
  // destroyed in the middle of its own event handling, and prefs_ points to the new one at once.
  if (prefs_) prefs_->deleteLater();
  prefs_ = new PreferencesWindow(services_.haldenFolderChanged, this);
  connect(prefs_, &QDialog::finished, this, [](int code) {
    Logger::setDebug(Format("%@-%@...returncode = [%li]", "MainWindow", "ibOpenPrefPanel", long(code)));
  });
  // open returns immediately; the result arrives through finished, connected above.
  prefs_->open();
}

void MainWindow::chooseTestPrint(Qt::KeyboardModifiers modifiers) {
  if (!commandAndOptionHeld(modifiers)) return;
  OpenPanelRequest r;
  r.title = r.message = "Select an image to Print";
  r.allowedExtensions = {"png", "jpg", "jpeg"};
  r.directory = desktopFolder();
  // The request leaves multiple selection off, so the panel is asked for a single image. The reply
  // captures nothing of the window and does not depend on it still existing.
  showOpenPanel(this, r, [](int result, QStringList chosen) {
    if (result != 1 || chosen.isEmpty()) return;
    Logger::setError(Format("Printing this file:%@", zelo::Url::fileURLWithPath(chosen.front().toStdString()).absoluteString()));
    auto page = WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
    std::vector<zelo::Url> images;
    for (auto& c : chosen) images.push_back(zelo::Url::fileURLWithPath(c.toStdString()));
    page->setInputImages(images);
    page->setMediaSize(51);  // "8x12"
    page->setMulticut(7);    // its single print "8 x 12"
    // For whichever model can print it: the print panel offers those printers.
    page->setPrinterModel(WENDRO_PrinterModelAny);
    PrintPanel::initWithPrintPage(page);
  });
}

// ---------------------------------------------------------------- trash, reveal

std::vector<zelo::Url> MainWindow::filesOfSelectedRows(QTableView* table, PageFilterModel* model) const {
  std::vector<zelo::Url> files;
  QModelIndexList rows = table->selectionModel()->selectedRows();
  // In row order rather than the order of selection, so the files follow the table as shown. A
  // page without a file list adds nothing.
  std::sort(rows.begin(), rows.end());
  for (auto& i : rows)
    if (i.row() < model->rowCount())
      for (auto& u : model->pageAt(i.row())->fileURLs().value_or(std::vector<zelo::Url>{})) files.push_back(u);
  return files;
}

void MainWindow::deleteSelectedPages() {
  auto files = filesOfSelectedRows(printing_, pagesPrintingModel_);
  auto more = filesOfSelectedRows(waiting_, pagesWaitingModel_);
  files.insert(files.end(), more.begin(), more.end());
  // With nothing selected, or only pages without files, the key does nothing, not even the beep
  // registerUndoMoveFilesToTrash gives for an empty list.
  if (!files.empty()) registerUndoMoveFilesToTrash(files);
}

void MainWindow::registerUndoMoveFilesToTrash(const std::vector<zelo::Url>& files) {
  if (files.empty()) {
    beep();
    return;
  }
  QPointer<MainWindow> self(this);
  // Nothing is moved or put on the undo stack until the operator answers 1000, the first button;
  // Cancel is 1001. The files are copied into the reply, so a selection that changes meanwhile
  // does not alter what was asked about.
  showAlert(this, {"Really Move Selected Job files to the Trash?", "", {"Move to Trash", "Cancel"}}, [self, files](int answer) {
    Logger::setDebug(Format("%s:alert %@ returned %ld", "registerUndoMoveFilesToTrash", "Move to Trash", long(answer)));
    if (answer != 1000 || !self) return;
    self->moveFilesNow(files);
  });
}

void MainWindow::moveFilesNow(const std::vector<zelo::Url>& files) {
  Logger::setError(Format("Moving job files to the trash: %@", names(pathsOf(files))));
  auto state = std::make_shared<TrashCommand::State>();
  state->files = files;
  // The move must come before the push: the push calls redo once, and that first redo does
  // nothing. The map records only the files actually moved, so undo touches no others.
  state->moved = ui::moveToTrash(pathsOf(files));
  // The stack takes ownership of the command, and pushing discards commands that were undone and
  // could still have been redone.
  undo_->push(new TrashCommand(this, state));
}

namespace {
// The files a menu item carries, or none when it carries anything else.
std::optional<std::vector<zelo::Url>> fileList(QAction* item) {
  // None and an empty list differ: an item carrying Files with no entries gives an empty list,
  // while another kind, or a single address that is not a file, rejects the whole item.
  Carried c = MainWindow::carried(item);
  if (c.kind != Carried::Kind::Files) return std::nullopt;
  for (auto& u : c.files)
    if (!u.isFileURL()) return std::nullopt;
  return c.files;
}
}  // namespace

void MainWindow::revealInFinder(QAction* item) {
  Logger::setDebug(Format("%s %@", "revealInFinder", item ? item->text().toStdString() : std::string()));
  auto files = fileList(item);
  if (!files) {
    beep();
    Logger::setError(Format("%s bad array at line %d ", "revealInFinder", 1));
    return;
  }
  auto paths = pathsOf(*files);
  // Runs once the menu's own handling is over. The paths are copied and qApp is the context, so
  // the call does not depend on the window or the menu item.
  QTimer::singleShot(0, qApp, [paths] { revealInFileManager(paths); });
}

void MainWindow::moveToTrash(QAction* item) {
  Logger::setDebug(Format("%s %@", "moveToTrash", item ? item->text().toStdString() : std::string()));
  auto files = fileList(item);
  if (!files) {
    beep();
    Logger::setError(Format("%s bad array at line %d ", "moveToTrash", 2));
    return;
  }
  // Takes the same path as the Delete key from here on: question, move, undo command.
  registerUndoMoveFilesToTrash(*files);
}

// ---------------------------------------------------------------- reset

void MainWindow::confirmResetPrinter(QAction* item) {
  Carried c = carried(item);
  Logger::setError(Format("%s:sender is %@", "confirmResetPrinter", item->text().toStdString()));
  std::vector<WENDRO_USBPrinterPtr> printers;
  // An item carrying no printer leaves the list empty, and the overload below answers that with a
  // beep.
  if (c.kind == Carried::Kind::Printer && c.printer) printers.push_back(c.printer);
  // Comes after the copy in c and the list above, which keep the printer alive for the rest of
  // this call.
  carry(item, {});  // the item lets go of its printer once taken
  confirmResetPrinter(printers);
}

void MainWindow::confirmResetPrinter(const std::vector<WENDRO_USBPrinterPtr>& printers) {
  // Held weakly: a printer that goes away while the question is open is not reset.
  std::vector<std::weak_ptr<WENDRO_USBPrinter>> set;
  // Null and released printers are left out before the question, so the name and the number asked
  // about match what would be reset.
  for (auto& p : printers)
    if (p && !p->isReleased()) set.push_back(p);
  if (set.empty()) {
    beep();
    return;
  }
  // The lock cannot fail here, as the caller's vector still owns the printers. One printer is
  // asked about by its description, two or more as "Really Reset Printers?".
  std::string name = set.size() < 2 ? set.front().lock()->description() : "Printers";
  showAlert(this, {QString::fromStdString(Format("Really Reset %@?", name)), "Data may be lost if a printer is reset while printing.",
                   {"Reset", "Cancel"}},
            [set](int answer) {
              Logger::setDebug(Format("%s:alert %@ returned %ld", "confirmResetPrinter", "Reset", long(answer)));
              if (answer != 1000) return;
              // The set is copied into the task. Each printer is locked only when its turn comes,
              // so one that has gone since the answer is skipped, and one being reset stays alive
              // until its call returns.
              WENDRO_Dispatch::performAsyncGlobal([set] {
                for (auto& w : set)
                  if (auto p = w.lock()) {
                    Logger::setError(Format("ReEnumerating %@", p->description()));
                    p->reEnumerateUSBDevice();
                  }
              });
            });
}

}  // namespace ui
