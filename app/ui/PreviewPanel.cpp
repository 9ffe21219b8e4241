// The job preview panel. It reads image files only to show them; it never changes a job's files.
#include "app/ui/PreviewPanel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/ui/MainWindow.h"
#include "app/ui/ScreenImage.h"

namespace ui {

// Shows one image of a print page at a time, with buttons that step round the list. Opening,
// changing the page and stepping all end in show, which asks the page for the item and so also
// updates the index the page remembers; restoreLastIndex starts from that index the next time.
// Without a page or items it shows a text in place of a picture.
PreviewPanel::PreviewPanel(MainWindow* owner) : QWidget(owner, Qt::Tool), owner_(owner) {
  setObjectName("previewPanel");
  setWindowTitle("Preview");
  image_ = new QLabel;
  image_->setObjectName("previewImage");
  image_->setAlignment(Qt::AlignCenter);
  image_->setMinimumSize(320, 240);
  caption_ = new QLabel;
  caption_->setAlignment(Qt::AlignCenter);
  prev_ = new QPushButton("\u25C0");
  next_ = new QPushButton("\u25B6");
  prev_->setFocusPolicy(Qt::NoFocus);
  next_->setFocusPolicy(Qt::NoFocus);
  auto* row = new QHBoxLayout;
  row->addWidget(prev_);
  row->addWidget(caption_, 1);
  row->addWidget(next_);
  auto* col = new QVBoxLayout(this);
  col->addWidget(image_, 1);
  col->addLayout(row);
  connect(prev_, &QPushButton::clicked, this, [this] { setCurrentIndex(current_ - 1); });
  connect(next_, &QPushButton::clicked, this, [this] { setCurrentIndex(current_ + 1); });
  resize(480, 400);
}

int PreviewPanel::numberOfPreviewItems() const { return page_ ? int(page_->previewItemsCount()) : 0; }

std::optional<zelo::Url> PreviewPanel::previewItemAtIndex(int index) {
  if (!page_) return std::nullopt;
  // The index has to be set first, because previewItemURL takes none and answers for the index the
  // page holds. The range is not checked here.
  page_->setPreviewItemIndex(index);
  return page_->previewItemURL();
}

void PreviewPanel::restoreLastIndex() {
  if (!page_) return;
  // Reopens on the item before the one last asked for; after the first, on the last.
  int64_t i = page_->previewItemIndex();
  // With three items, a remembered 2 reopens on 1 and a remembered 0 on 2. With no items the
  // result is -1, which is passed on as 0.
  if (i == 0) i = page_->previewItemsCount();
  i -= 1;
  show(i >= 0 ? int(i) : 0);
}

void PreviewPanel::open(const WENDRO_PrintPagePtr& page) {
  page_ = page;
  restoreLastIndex();
  QWidget::show();
  raise();
  activateWindow();
}

void PreviewPanel::setPage(const WENDRO_PrintPagePtr& page) {
  page_ = page;
  show(0);
}

void PreviewPanel::setCurrentIndex(int i) {
  int n = numberOfPreviewItems();
  if (n == 0) return;
  // Adding n makes a negative remainder positive: with three items, -1 gives 2 and 3 gives 0.
  show(((i % n) + n) % n);
}

void PreviewPanel::show(int index) {
  current_ = index;
  auto url = numberOfPreviewItems() > 0 ? previewItemAtIndex(index) : std::nullopt;
  if (!url) {
    image_->setPixmap({});
    image_->setText("No image");
    caption_->clear();
    return;
  }
  // Matched from the file's own profile to the screen, as the print panel's picture is.
  QImage img = screenImageOfFile(url->path(), image_->size().expandedTo({320, 240}));
  // An unreadable image is represented by its file name, and the caption still counts it.
  if (img.isNull()) image_->setText(QString::fromStdString(url->lastPathComponent()));
  else image_->setPixmap(QPixmap::fromImage(img));
  caption_->setText(QString("%1 (%2 of %3)")
                        .arg(QString::fromStdString(url->lastPathComponent()))
                        .arg(index + 1)
                        .arg(numberOfPreviewItems()));
}

void PreviewPanel::keyPressEvent(QKeyEvent* e) {
  if (QTableView* t = owner_->tableViewPreview()) {
    QKeyEvent copy(e->type(), e->key(), e->modifiers(), e->text());
    QApplication::sendEvent(t, &copy);
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace ui
