#pragma once
// The printer window (one per printer, found by its USB serial key) and the colour-profile window
// opened from it. The printer window closes itself when its printer leaves the registry or its USB
// status says it is gone.
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <map>
#include <string>

#include "core/WENDRO_ColorProfiles.h"
#include "core/WENDRO_USBPrinter.h"

namespace ui {

class MainWindow;
class ColorSyncPreferenceWindowController;

class PrinterWindowController : public QDialog {
  Q_OBJECT
 public:
  // The printer's one controller (made and registered on first use), its printer set to this one.
  static PrinterWindowController* windowControllerForPrinter(const WENDRO_USBPrinterPtr& printer, MainWindow* main);
  static bool hasWindowControllerForPrinter(const WENDRO_USBPrinterPtr& printer);
  static std::map<std::string, QPointer<PrinterWindowController>>& controllers();

  WENDRO_USBPrinterPtr printer() const { return printer_; }
  void setPrinter(const WENDRO_USBPrinterPtr& p);
  ColorSyncPreferenceWindowController* fColorsyncWindowController() const { return colorsync_; }
  QString frameAutosaveName() const { return autosave_; }

  QString statusUSB();
  QString statusPrinter() const;
  QString addressPrinter() const;
  // The shown value of a field by its name ("statusUSB", "printerSerialNumber", ...).
  QString fieldText(const QString& name) const;
  // The rows the window shows: the two statuses, the identity, media and counts, and whatever
  // counters, colour-table versions and sensor readings the printer's family keeps in its record.
  struct Row {
    QString id, title, text;
  };
  std::vector<Row> rows();
  std::vector<QString> rowIds() const { return rowIds_; }

  void showAsSheet();
  void ibCloseWindow();
  void cleanup();
  void resetPrinter();
  void ibColorManagementButton();
  void testPrintJob(Qt::KeyboardModifiers modifiers);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  PrinterWindowController(MainWindow* main);
  void refresh();
  void printerSetChanged();
  std::string frameSettingsKey() const;
  void saveFrame();
  void restoreFrame();
  MainWindow* main_;
  WENDRO_USBPrinterPtr printer_;
  QString autosave_ = "happyHappyLuckyGoldStar";
  QFormLayout* form_;
  std::map<QString, QLabel*> fields_;
  std::vector<QString> rowIds_;
  QPointer<ColorSyncPreferenceWindowController> colorsync_;
  zelo::ObservationToken printerToken_, registryToken_;
  bool closing_ = false;
};

class ColorSyncPreferenceWindowController : public QDialog {
  Q_OBJECT
 public:
  static ColorSyncPreferenceWindowController* windowControllerForPrinter(const WENDRO_USBPrinterPtr& printer, QWidget* parent);
  WENDRO_USBPrinterPtr printer() const { return printer_; }
  QMenu* profileMenu() const { return menu_; }
  // Fills the menu from the catalogue; the printer's profile is marked.
  void menuNeedsUpdate(QMenu* menu);
  void setColorProfileFromMenuItem(QAction* item);
  void setColorProfile();
  void ibCloseButton();
  QString chosenProfileText() const { return chosen_->text(); }

 private:
  explicit ColorSyncPreferenceWindowController(QWidget* parent);
  void showChosenProfile();
  WENDRO_USBPrinterPtr printer_;
  bool followsChoice_ = true;  // the printer's pages print in the profile chosen for it
  QToolButton* button_;
  QMenu* menu_;
  QLabel* chosen_;
};

// Fills a profile menu with the catalogue's items; the two callbacks receive a picked profile item
// and the "Other Color Profile…" item.
void fillColorProfileMenu(QMenu* menu, const std::optional<zelo::Url>& current, const std::function<void(QAction*)>& picked,
                          const std::function<void()>& other);

}  // namespace ui
