#ifndef BROWSER_BROWSER_TOOLBAR_H_
#define BROWSER_BROWSER_TOOLBAR_H_

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

class QFont;
class QLineEdit;
class QPushButton;

// Back, Forward, Reload (and Stop) and the address field. All start
// disabled; the loading state enables them.
class BrowserToolbar : public QWidget {
  Q_OBJECT

 public:
  // A `buttonWidth` of 0 sizes buttons by their text.
  BrowserToolbar(QWidget* parent,
                 bool withStop,
                 int buttonWidth,
                 int height,
                 const QFont* font);

  void SetLoadingState(bool isLoading, bool canGoBack, bool canGoForward);
  void SetAddress(const QString& address);

 signals:
  void actionTriggered(QWebEnginePage::WebAction action);
  // Enter in the address field, with text in it.
  void addressEntered(const QUrl& url);

 private:
  QPushButton* AddButton(const char* text,
                         QWebEnginePage::WebAction action,
                         int buttonWidth,
                         int height,
                         const QFont* font);

  QPointer<QPushButton> back_;
  QPointer<QPushButton> forward_;
  QPointer<QPushButton> reload_;
  QPointer<QPushButton> stop_;
  QPointer<QLineEdit> edit_;
};

#endif  // BROWSER_BROWSER_TOOLBAR_H_
