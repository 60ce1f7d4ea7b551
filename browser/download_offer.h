#ifndef BROWSER_DOWNLOAD_OFFER_H_
#define BROWSER_DOWNLOAD_OFFER_H_

class QWebEngineDownloadRequest;

// Offers a download into the Documents folder with a save dialog, as the
// page policy says; cancelling the dialog cancels the download. For the
// downloadRequested signal of any profile, widget or Quick.
void OfferDownload(QWebEngineDownloadRequest* download);

#endif  // BROWSER_DOWNLOAD_OFFER_H_
