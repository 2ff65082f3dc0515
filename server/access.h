// Who may call a route.
//
// Every route of the table (server/routes.cpp) is registered with one of
// these; the transport hands the matched route's access to the request gate
// (server/gate.h) before the body is read, and the gate is the one place
// that enforces it, in the order and with the answers it documents. What the
// gate found (the caller's account) reaches the handler with the request;
// what remains to a handler is a rule that depends on the request's content
// (which account a change touches) and, on the routes that act on the
// account itself, the account read again (server/gate.h).
//
// An access is one of the named values below and nothing else: the type has
// no default and no conversion from a number, so a route written without
// its access does not compile, and no value a forgotten mark could produce
// lets anyone in.
#ifndef NORVANE_SERVER_ACCESS_H_
#define NORVANE_SERVER_ACCESS_H_

namespace norvane {

class Access {
 public:
  // Anyone, with nothing asked: the page's files and the health check.
  static const Access kPublic;
  // Anyone, but a change must carry the page's request header: the sign-in
  // and the sign-out.
  static const Access kSignIn;
  // As kSignIn, and only from this computer's loopback client: the local
  // sign-in by the token of the served page.
  static const Access kLocalSignIn;
  // A live session of an existing account that has no forced password
  // change pending.
  static const Access kSignedIn;
  // A live session even while the forced password change is pending: what
  // the page needs to show the change dialog and to make the change.
  static const Access kForcedChangeOpen;
  // As kSignedIn, and the account's role is "admin".
  static const Access kAdmin;

  Access() = delete;
  constexpr Access(const Access&) = default;
  constexpr Access& operator=(const Access&) = default;

  friend constexpr bool operator==(Access a, Access b) { return a.kind_ == b.kind_; }

  // Whether the gate admits a request only for a signed-in account, whom
  // it then hands to the handler.
  constexpr bool needs_session() const {
    return kind_ == Kind::kSignedIn || kind_ == Kind::kForcedChangeOpen || kind_ == Kind::kAdmin;
  }

 private:
  enum class Kind { kPublic, kSignIn, kLocalSignIn, kSignedIn, kForcedChangeOpen, kAdmin };

  constexpr explicit Access(Kind kind) : kind_(kind) {}

  Kind kind_;
};

inline constexpr Access Access::kPublic{Access::Kind::kPublic};
inline constexpr Access Access::kSignIn{Access::Kind::kSignIn};
inline constexpr Access Access::kLocalSignIn{Access::Kind::kLocalSignIn};
inline constexpr Access Access::kSignedIn{Access::Kind::kSignedIn};
inline constexpr Access Access::kForcedChangeOpen{Access::Kind::kForcedChangeOpen};
inline constexpr Access Access::kAdmin{Access::Kind::kAdmin};

}  // namespace norvane

#endif  // NORVANE_SERVER_ACCESS_H_
