// WebView2.h includes the Windows SDK's "EventToken.h"; mingw-w64 ships the
// same declarations as <eventtoken.h>, and the cross build runs on a file
// system that tells the two names apart. Used only with the WebView2 SDK.
#include <eventtoken.h>
