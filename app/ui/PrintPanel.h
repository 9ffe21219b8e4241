#pragma once
// The one-page print panel: a small window that shows one page, lets the operator choose its colour
// profile, and prints it or lets it go. It comes down from above the screen while fading in, slides
// out below the screen when printed and fades out when cancelled. It lives while its window is open;
// its creators keep no reference.
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"

namespace ui {

// The panel's window: it may become key and may lie outside the screen, for the animations.
class PrintPageWindow : public QWidget {
  Q_OBJECT
 public:
  PrintPageWindow();
 signals:
  // The window has closed, by the panel or by the window manager (title bar, Alt+F4).
  void closed();

 protected:
  void closeEvent(QCloseEvent* e) override;
};

class PrintPanel : public QObject {
  Q_OBJECT
 public:
  // Opens the panel for the page; none (and a failed assertion in debug builds) without a page.
  static PrintPanel* initWithPrintPage(const WENDRO_PrintPagePtr& page);
  // The panels whose windows are open, for tests and screenshots.
  static std::vector<PrintPanel*> livePanels();
  ~PrintPanel() override;

  WENDRO_PrintPagePtr page() const { return page_; }
  PrintPageWindow* printPanel() const { return window_; }
  void setCompletionBlock(std::function<void(bool)> b) { completion_ = std::move(b); }
  QString title() const;
  QMenu* profileMenu() const { return menu_; }
  // A page made without a printer (the main menu's test print) is printed on the printer chosen here,
  // among those that can print it; none: the panel says so and cannot print.
  QComboBox* printerChooser() const { return printers_; }
  QLabel* problemLabel() const { return problem_; }
  QPushButton* printButton() const { return print_; }
  std::vector<WENDRO_USBPrinterPtr> offeredPrinters() const { return offered_; }
  void choosePrinter(int index);
  // The animation that runs now, or none.
  QAbstractAnimation* currentAnimation() const { return current_; }

  void printPage();
  void cancelPrint();
  void menuNeedsUpdate(QMenu* menu);
  void setColorProfileFromMenuItem(QAction* item);
  void setColorProfile();
  void adjustWidth(QWidget* sender);

 private:
  explicit PrintPanel(WENDRO_PrintPagePtr page);
  void awakeFromNib();
  void refreshPreview();
  // What the profile button says: the profile the page prints with.
  QString profileTitle() const;
  // Ends the panel once: the completion is told, the panel stops listening and goes with its window.
  void finish(bool printed);
  void offerPrinters();
  // The page's own printer, left or back: Print waits for it.
  void followOwnPrinter();
  // Whether the page's printer is there to take it.
  bool printerCanTakePage() const;
  void run(QAbstractAnimation* a);

  WENDRO_PrintPagePtr page_;
  QPointer<PrintPageWindow> window_;
  std::function<void(bool)> completion_;
  QLabel* preview_ = nullptr;
  // The page's picture as last matched to the screen, kept while the page shows the same picture.
  std::shared_ptr<const zelo::Bitmap> shownPicture_;
  QImage shownImage_;
  QString chosenTitle_;  // the picked menu item's title; empty: the chosen file's name
  QToolButton* profile_ = nullptr;
  QMenu* menu_ = nullptr;
  QComboBox* printers_ = nullptr;
  QLabel* problem_ = nullptr;
  QLabel* heading_ = nullptr;
  QPushButton* print_ = nullptr;
  std::vector<WENDRO_USBPrinterPtr> offered_;
  bool choosesPrinter_ = false;
  std::string ownSerial_;  // of the printer the page was made for
  QPointer<QAbstractAnimation> current_;
  zelo::ObservationToken previewToken_, registryToken_;
  std::vector<zelo::ObservationToken> printerTokens_;
  class Reloader* reoffer_ = nullptr;
  bool done_ = false;   // printed or cancelled: the controls do nothing more
  bool printed_ = false;  // its printer has taken the page
  bool ended_ = false;    // the completion has been told
};

}  // namespace ui
