/*
 * Sets up a web page from the page policy: engine settings, permission answers, navigation
 * decisions, its own error pages for failed loads and a reload after a renderer crash. Main-frame
 * navigations and crashes emit documentLeaving first, so listeners can drop the queries of the
 * document that goes. Replacement loads are deferred through LoadSoon.
 */
#include "browser/browser_page.h"

#include <QDesktopServices>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineSettings>

#include "browser/page_policy.h"

BrowserPage::BrowserPage(QWebEngineProfile* profile,
                         std::shared_ptr<const PagePolicy> policy,
                         QObject* parent)
    : QWebEnginePage(profile, parent), policy_(std::move(policy)) {
  QWebEngineSettings* s = settings();
  // Load errors get our own page.
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);

  connect(this, &QWebEnginePage::loadingChanged, this,
          &BrowserPage::OnLoadingChanged);
  connect(this, &QWebEnginePage::renderProcessTerminated, this,
          &BrowserPage::OnRenderProcessTerminated);
  connect(this, &QWebEnginePage::fullScreenRequested, this,
          [](QWebEngineFullScreenRequest request) { request.accept(); });
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            // Geolocation is the only feature the policy tells apart; every other feature gets the
            // kOther answer.
            const bool granted = PagePolicy::Grants(
                feature == Geolocation ? PagePolicy::Feature::kGeolocation
                                       : PagePolicy::Feature::kOther);
            setFeaturePermission(
                origin, feature,
                granted ? PermissionGrantedByUser : PermissionDeniedByUser);
          });
}

BrowserPage::~BrowserPage() = default;

bool BrowserPage::acceptNavigationRequest(const QUrl& url,
                                          NavigationType /*type*/,
                                          bool isMainFrame) {
  // Emitted for every main-frame request, including ones refused below.
  if (isMainFrame)
    emit documentLeaving();
  switch (PagePolicy::NavigationFor(url)) {
    case PagePolicy::Navigation::kLoad:
      return true;
    case PagePolicy::Navigation::kOpenOnDesktop:
      QDesktopServices::openUrl(url);
      return false;
    case PagePolicy::Navigation::kRefuse:
      // Only a refused main-frame navigation shows the unknown-scheme page; a refused subframe
      // simply stays as it was.
      if (isMainFrame)
        LoadSoon(PagePolicy::UnknownSchemePage(url));
      return false;
  }
  // Reached only for a value outside the enum; such navigations are refused.
  return false;
}

void BrowserPage::javaScriptConsoleMessage(
    JavaScriptConsoleMessageLevel /*level*/,
    const QString& message,
    int lineNumber,
    const QString& sourceId) {
  policy_->LogConsoleMessage(message, lineNumber, sourceId);
}

void BrowserPage::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
    return;
  // The policy gets the address that failed, the page's current one and whether the code is an
  // HTTP status; it may return no page, and then the engine's failed state stands.
  const auto errorPage = PagePolicy::ErrorPageFor(
      info.errorCode(),
      info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain,
      info.errorString(), info.url(), url());
  if (errorPage)
    LoadSoon(*errorPage);
}

void BrowserPage::OnRenderProcessTerminated() {
  emit documentLeaving();
  // documentLeaving goes first so pending queries of the dead document are dropped before any
  // reload; the policy may give no address, leaving the page crashed.
  if (const auto address = policy_->AddressAfterCrash(url()))
    load(*address);
}

void BrowserPage::LoadSoon(const QUrl& address) {
  // With the page as context, a load still queued when the page is deleted never runs.
  QTimer::singleShot(0, this, [this, address] { load(address); });
}
