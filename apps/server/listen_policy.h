// Which address the console server binds to.
//
// Contract: local mode serves only this computer and binds a loopback
// address ("127.0.0.1" unless the settings name 127.0.0.1 or localhost);
// network mode binds the address the settings name, or else the computer's
// one private IPv4 address, found on its network interfaces; none or
// several of those is a "bad_listen" that lists what was found, since
// guessing would expose the ledger on the wrong network. A wildcard address
// ("0.0.0.0", "::", "[::]") opens every interface and needs "--allow-any",
// after which a warning goes to the error stream. Failures are AppError
// "bad_config" or "bad_listen" (exit code 2); nothing has been started then.
//
// The interface list is a parameter (AddressLister) so that tests can hand
// the policy any list of addresses a computer might have.
#ifndef NORVANE_APPS_SERVER_LISTEN_POLICY_H_
#define NORVANE_APPS_SERVER_LISTEN_POLICY_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/server/config.h"

namespace norvane {

// IPv4 addresses of the computer's interfaces as dotted texts, in the order
// the system lists them; loopback interfaces are left out.
using AddressLister = std::function<std::vector<std::string>()>;

// The system's own list (platform::interface_ipv4_addresses).
AddressLister system_address_lister();

// Appends the address when it is a private IPv4 address not yet listed.
void add_if_private_ipv4(std::vector<std::string>& list, const std::string& address);

// The private addresses among the lister's, in its order, without duplicates.
std::vector<std::string> list_private_ipv4(const AddressLister& lister);

// The resolved address when it is not empty, else the single private
// address; "bad_listen" for none or several.
std::string choose_listen_address(const ResolvedConfig& config, const AddressLister& lister);

// True exactly for "0.0.0.0", "::" and "[::]".
bool is_wildcard_listen(const std::string& address);

// The address to bind and the banner's source text for it.
struct ListenChoice {
  std::string address;
  std::string source;
};

// The whole policy for one start; the wildcard warning goes to `err`.
ListenChoice settle_listen_address(const ResolvedConfig& config, bool network_mode, const AddressLister& lister,
                                   std::ostream& err);

// The address as the socket takes it: an IPv6 address without brackets.
std::string bind_address(const std::string& address);
// The address as a URL names its host: an IPv6 address in brackets.
std::string url_host(const std::string& address);

}  // namespace norvane

#endif  // NORVANE_APPS_SERVER_LISTEN_POLICY_H_
