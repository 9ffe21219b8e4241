#pragma once
// The operator's main window: the printers, the jobs printing and the jobs waiting in one split view,
// the suspend toggle, the preview of a job's images, and the window's commands (printer window,
// preferences, test print, trash with undo, reveal, printer reset, context menus and their
// validation). What it needs of the application controller comes in through MainWindowServices.
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QUndoStack>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/ui/Models.h"
#include "app/ui/PaneGeometry.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"

namespace ui {

class PreviewPanel;
class PreferencesWindow;

struct MainWindowServices {
  // The live pages, oldest first; `pagesObservable` announces their list's changes under "pagesPrinting".
  std::function<std::vector<WENDRO_PrintPagePtr>()> pagesPrinting;
  zelo::Observable* pagesObservable = nullptr;
  // The Halden folder was chosen anew: store it and move the jobs-folder watch there.
  std::function<void(const std::string& path)> haldenFolderChanged;
  // The operator closes the window: the application decides whether to quit; none: the window closes.
  std::function<void()> closeRequested;
};

// What a menu item carries (its QAction's data).
struct Carried {
  enum class Kind { Nothing, Files, Printer, Column } kind = Kind::Nothing;
  std::vector<zelo::Url> files;
  WENDRO_USBPrinterPtr printer;
  int column = -1;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(MainWindowServices services, QWidget* parent = nullptr);
  ~MainWindow() override;

  QTableView* tableViewPrinters() const { return printers_; }
  QTableView* tableViewPrinting() const { return printing_; }
  QTableView* tableViewWaiting() const { return waiting_; }
  QSplitter* splitViewPrintJobs() const { return split_; }
  PrinterSortModel* arrayControllerPrinters() const { return printerSort_; }
  PageFilterModel* controllerPagesPrinting() const { return pagesPrintingModel_; }
  PageFilterModel* controllerPagesWaiting() const { return pagesWaitingModel_; }
  PrinterTableModel* printerModel() const { return printerModel_; }
  PageTableModel* pageModel() const { return pageModel_; }
  QUndoStack* undoStack() const { return undo_; }
  PreviewPanel* previewPanel() const { return preview_; }
  PreferencesWindow* fPrefWindowController() const;
  QPushButton* suspendButton() const { return suspend_; }
  QLabel* suspendLabel() const { return suspendLabel_; }

  // ---- panes ----
  double heightPrinters() const { return heightPrinters_; }
  double heightPrintingJobs() const { return heightPrintingJobs_; }
  double heightProblemJobs() const { return heightProblemJobs_; }
  void makeHeightPrinters();
  void makeHeightPrintingJobs();
  void makeHeightProblemJobs();
  PaneGeometry::Split splitState() const;
  // Lays the three panes out by the divider rules.
  void layoutPanes();

  // ---- suspend toggle and title ----
  static QString titlePrintersSuspended();
  static QColor colorPrintersSuspended();
  QIcon imagePrintersSuspended() const;
  void togglePrintersSuspended();
  void updateWindowTitle();

  // ---- preview ----
  WENDRO_PrintPagePtr pagePreview() const { return pagePreview_; }
  QTableView* tableViewPreview() const { return tableViewPreview_; }
  void showQuickLookPreviewPanel(QTableView* sender);
  void toggleQuickLookPreviewPanel();

  // ---- commands ----
  void openPrinterInfoWindow(const WENDRO_USBPrinterPtr& printer);
  void openPrinterInfoWindowForRow(QTableView* table, int row);
  void ibOpenPrefPanel();
  void chooseTestPrint(Qt::KeyboardModifiers modifiers);
  void deleteSelectedPages();
  void revealInFinder(QAction* item);
  void moveToTrash(QAction* item);
  void confirmResetPrinter(const std::vector<WENDRO_USBPrinterPtr>& printers);
  void confirmResetPrinter(QAction* item);
  void toggleTableColumnHidden(QAction* item);
  void registerUndoMoveFilesToTrash(const std::vector<zelo::Url>& files);
  bool validateMenuItem(QAction* item);
  // Fills the context menu of a table or a header for a point in that widget's coordinates.
  void menuNeedsUpdate(QMenu* menu, QWidget* hit, const QPoint& point);
  // The menus the window shows (context menus by their widget).
  QMenu* contextMenuFor(QWidget* w) const;
  QAction* deleteSelectedPagesAction() const { return deleteAction_; }

  static Carried carried(QAction* a);
  static void carry(QAction* a, Carried c);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void buildWindow();
  void buildMenus();
  void buildContextMenus();
  void selectionChanged(PageFilterModel* mine, QTableView* myTable, QTableView* otherTable);
  void tableViewUpdateContextMenu(QTableView* table, PageFilterModel* model, const QPoint& point, QMenu* menu);
  void printersContextMenuNeedsUpdate(QMenu* menu, const QPoint& point);
  void tableViewHeaderContextMenuNeedsUpdate(QTableView* table, QMenu* menu);
  void moveFilesNow(const std::vector<zelo::Url>& files);
  std::vector<zelo::Url> filesOfSelectedRows(QTableView* table, PageFilterModel* model) const;

  MainWindowServices services_;
  PrinterTableModel* printerModel_;
  PrinterSortModel* printerSort_;
  PageTableModel* pageModel_;
  PageFilterModel* pagesPrintingModel_;
  PageFilterModel* pagesWaitingModel_;
  QSplitter* split_ = nullptr;
  QWidget* printersPane_ = nullptr;
  QTableView* printers_ = nullptr;
  QTableView* printing_ = nullptr;
  QTableView* waiting_ = nullptr;
  QPushButton* suspend_ = nullptr;
  QLabel* suspendLabel_ = nullptr;
  QUndoStack* undo_;
  QAction* deleteAction_ = nullptr;
  std::map<QWidget*, QMenu*> contextMenus_;
  double heightPrinters_ = 0, heightPrintingJobs_ = 0, heightProblemJobs_ = 0;
  WENDRO_PrintPagePtr pagePreview_;
  QPointer<QTableView> tableViewPreview_;
  PreviewPanel* preview_;
  QPointer<PreferencesWindow> prefs_;
  zelo::ObservationToken settingsToken_;
  bool laidOut_ = false;
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::Carried)
