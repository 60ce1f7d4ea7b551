#ifndef BROWSER_FIND_BAR_H_
#define BROWSER_FIND_BAR_H_

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

// Finding text in the page, below it: the field searches as it is typed
// in, Enter goes to the next match and Shift+Enter to the previous one,
// Escape closes the bar.
class FindBar : public QWidget {
  Q_OBJECT

 public:
  explicit FindBar(QWidget* parent);

  // Shows the bar with the field focused and its text selected, so typing
  // starts a new search.
  void Open();
  // What the page found: `activeMatch` counts from 1.
  void SetResult(int activeMatch, int matches);

 signals:
  // An empty text ends the search.
  void findRequested(const QString& text, bool backward);
  void closed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Close();
  void Find(bool backward);

  QPointer<QLineEdit> field_;
  QPointer<QLabel> count_;
};

#endif  // BROWSER_FIND_BAR_H_
