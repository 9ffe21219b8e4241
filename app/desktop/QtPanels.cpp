/*
 * Shows alerts and open panels as Qt dialogs and hands back the answer. The panel presenter
 * returns at once and replies from the dialog's finished signal, while the DNP presenter waits in
 * exec and returns the answer itself. Both build their message boxes with makeMessageBox, which
 * stores each button's tag on the button; the code that reads the answer takes it from there, so
 * the property name must be the same in all three places.
 */
#include "app/desktop/QtPanels.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>

#include "dnp/DnpAlerts.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using namespace WENDRO_NSObjectOpenSave;

namespace zelo_qt {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

QMessageBox::Icon iconFor(int64_t style) {
  switch (style) {
    case NSAlertStyleCritical: return QMessageBox::Critical;
    case NSAlertStyleInformational: return QMessageBox::Information;
    default: return QMessageBox::Warning;
  }
}

// A sheet is window-modal on its window; without one the dialog is application-modal. Neither blocks.
void show(QDialog* d, QWidget* window) {
  // open makes the dialog window-modal itself, so only the other branch sets the modality.
  if (window) return d->open();
  d->setWindowModality(Qt::ApplicationModal);
  d->show();
}

// A window already shows a sheet when a window-modal dialog of its own is open on it.
bool showsSheet(QWidget* window) {
  for (QDialog* d : window->window()->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
    if (d->isVisible() && d->windowModality() == Qt::WindowModal) return true;
  return false;
}

class QtPanelPresenter final : public Presenter {
 public:
  void showAlert(const AlertContent& alert, QWidget* window, AlertReply reply) override {
    QMessageBox* box = makeMessageBox(alert, window);
    // Non-blocking either way: the reply comes from the box's answer, the loop keeps running.
    QObject::connect(box, &QMessageBox::finished, box, [box, alert, reply](int) {
      QAbstractButton* b = box->clickedButton();
      // Without a clicked button the first entry's tag is the answer; an alert without entries
      // answers NSAlertFirstButtonReturn, the tag makeMessageBox gives its lone OK.
      int64_t tag = b ? b->property("zeloTag").toLongLong()
                      : (alert.buttons.empty() ? NSAlertFirstButtonReturn : alert.buttons.front().second);
      Logger::setError(zelo::Format("%s", "-[NSObject(WENDRO_NSObjectOpenSave) alertPanelWithOptions:reply:]_block_invoke"));
      // Deleted later, not now: this runs inside the box's own signal.
      box->deleteLater();
      if (reply) reply(alert, tag);
    });
    show(box, window);
  }

  void showOpenPanel(const OpenPanelContent& p, QWidget* window, OpenPanelReply reply) override {
    // A window that already has a sheet gets no second one: the panel then opens without a parent
    // and blocks input to the whole application.
    if (window && showsSheet(window)) window = nullptr;
    auto* d = new QFileDialog(window);
    d->setAttribute(Qt::WA_DeleteOnClose, false);
    d->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // The dialog has no message line of its own: the title carries it when there is no title.
    if (p.title) d->setWindowTitle(q(*p.title));
    else if (p.message) d->setWindowTitle(q(*p.message));
    if (p.directoryPath) d->setDirectory(q(*p.directoryPath));
    if (p.prompt) d->setLabelText(QFileDialog::Accept, q(*p.prompt));
    if (p.canChooseDirectories && !p.canChooseFiles) {
      d->setFileMode(QFileDialog::Directory);
      d->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
      d->setFileMode(p.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    d->setOption(QFileDialog::ReadOnly, !p.canCreateDirectories);
    if (p.allowedFileTypes && !p.allowedFileTypes->empty()) {
      QStringList patterns;
      // The types "jpg" and "png" become one filter, "*.jpg *.png", which shows both at once.
      for (const auto& t : *p.allowedFileTypes) patterns << "*." + q(t);
      d->setNameFilter(patterns.join(' '));
    }
    QObject::connect(d, &QFileDialog::finished, d, [d, reply](int result) {
      std::vector<std::string> paths;
      for (const QString& f : d->selectedFiles()) paths.push_back(f.toStdString());
      d->deleteLater();
      // A cancelled dialog may still have a selection, so the paths are passed on only when it was
      // accepted.
      reply(result == QDialog::Accepted ? NSModalResponseOK : NSModalResponseCancel,
            result == QDialog::Accepted ? paths : std::vector<std::string>{});
    });
    show(d, window);
  }
};

class QtDnpAlertPresenter final : public WENDRO_DNPAlertPresenter {
 public:
  int64_t runModal(const WENDRO_DNPAlert& alert) override {
    AlertContent content;
    content.messageText = alert.messageText;
    content.informativeText = alert.informativeText;
    // Tags run on from kDnpAlertFirstButtonReturn: the third button, i = 2, returns that value
    // plus 2.
    for (size_t i = 0; i < alert.buttonTitles.size(); ++i)
      content.buttons.emplace_back(alert.buttonTitles[i], kDnpAlertFirstButtonReturn + static_cast<int64_t>(i));
    QMessageBox* box = makeMessageBox(content, nullptr);
    if (alert.iconPath) box->setIconPixmap(QPixmap(q(*alert.iconPath)));
    // exec runs an event loop of its own: timers and queued events are still handled before the
    // answer comes.
    box->exec();
    QAbstractButton* b = box->clickedButton();
    int64_t tag = b ? b->property("zeloTag").toLongLong() : kDnpAlertFirstButtonReturn;
    delete box;
    return tag;
  }
};
}  // namespace

QMessageBox* makeMessageBox(const AlertContent& alert, QWidget* window) {
  auto* box = new QMessageBox(window);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setText(q(alert.messageText));
  box->setInformativeText(q(alert.informativeText));
  box->setIcon(iconFor(alert.alertStyle));
  // A copy, so that an alert without buttons can get its OK.
  auto buttons = alert.buttons;
  if (buttons.empty()) buttons.emplace_back("OK", NSAlertFirstButtonReturn);
  for (size_t i = 0; i < buttons.size(); ++i) {
    QPushButton* b = box->addButton(q(buttons[i].first), QMessageBox::ActionRole);
    b->setProperty("zeloTag", QVariant::fromValue<qlonglong>(buttons[i].second));
    if (i == 0) box->setDefaultButton(b);
  }
  return box;
}

// The presenter keeps no state, so each call can make a new one.
std::shared_ptr<Presenter> makePanelPresenter() { return std::make_shared<QtPanelPresenter>(); }

void installPresenters() {
  setPresenter(makePanelPresenter());
  WENDRO_setDNPAlertPresenter(std::make_shared<QtDnpAlertPresenter>());
}

}  // namespace zelo_qt
