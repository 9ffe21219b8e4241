#pragma once
// The preview of a job's images in place of the platform's quick look: a panel that shows one input
// image of the page at a time and steps through them. Key presses go to the table the preview came
// from, so the arrow keys move through the jobs while the panel is open.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include "core/WENDRO_PrintPage.h"

namespace ui {

class MainWindow;

class PreviewPanel : public QWidget {
  Q_OBJECT
 public:
  explicit PreviewPanel(MainWindow* owner);
  // Shows the panel for the page, on the item before the one last asked for.
  void open(const WENDRO_PrintPagePtr& page);
  // The page changed while the panel is shown: show its items.
  void setPage(const WENDRO_PrintPagePtr& page);
  WENDRO_PrintPagePtr page() const { return page_; }
  int currentIndex() const { return current_; }
  void setCurrentIndex(int i);
  int numberOfPreviewItems() const;
  // The item at index: the page remembers the index and gives its image.
  std::optional<zelo::Url> previewItemAtIndex(int index);
  void restoreLastIndex();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void show(int index);
  MainWindow* owner_;
  WENDRO_PrintPagePtr page_;
  int current_ = 0;
  QLabel* image_;
  QLabel* caption_;
  QPushButton* prev_;
  QPushButton* next_;
};

}  // namespace ui
