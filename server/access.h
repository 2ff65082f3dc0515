// Who may call a route.
//
// Every route of the table (server/routes.cpp) is registered with one of
// these; the transport hands the matched route's access to the request gate
// (server/gate.h) before the body is read, and the gate is the one place
// that enforces it, in the order and with the answers it documents. A
// handler checks nothing of it again; what remains to a handler is a rule
// that depends on the request's content (which account a change touches).
#ifndef NORVANE_SERVER_ACCESS_H_
#define NORVANE_SERVER_ACCESS_H_

namespace norvane {

enum class Access {
  // Anyone, with nothing asked: the page's files and the health check.
  kPublic,
  // Anyone, but a change must carry the page's request header: the sign-in
  // and the sign-out.
  kSignIn,
  // As kSignIn, and only from this computer's loopback client: the local
  // sign-in by the token of the served page.
  kLocalSignIn,
  // A live session of an existing account that has no forced password
  // change pending.
  kSignedIn,
  // A live session even while the forced password change is pending: what
  // the page needs to show the change dialog and to make the change.
  kForcedChangeOpen,
  // As kSignedIn, and the account's role is "admin".
  kAdmin,
};

}  // namespace norvane

#endif  // NORVANE_SERVER_ACCESS_H_
