// The listen-address policy of the console server.
#include "apps/server/listen_policy.h"

#include <algorithm>

#include "core/error.h"
#include "platform/platform.h"
#include "server/gate.h"

namespace norvane {

namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";
constexpr char kLocalhostName[] = "localhost";
constexpr char kSpecifyHint[] = "请用 --listen <ip> 显式指定监听地址。";

}  // namespace

// The interfaces are read each time the returned function is called, not when it is made.
AddressLister system_address_lister() { return [] { return platform::interface_ipv4_addresses(); }; }

void add_if_private_ipv4(std::vector<std::string>& list, const std::string& address) {
  if (!is_private_ipv4(address)) return;
  if (std::find(list.begin(), list.end(), address) != list.end()) return;
  list.push_back(address);
}

std::vector<std::string> list_private_ipv4(const AddressLister& lister) {
  std::vector<std::string> found;
  for (const auto& address : lister()) add_if_private_ipv4(found, address);
  return found;
}

std::string choose_listen_address(const ResolvedConfig& config, const AddressLister& lister) {
  // A named address is returned without checking whether it is private.
  if (!config.listen.empty()) return config.listen;
  const std::vector<std::string> found = list_private_ipv4(lister);
  // Duplicates are removed before counting, so an interface list that names one private address
  // twice yields one address, and that address is chosen.
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    throw AppError(err::kBadListen,
                   std::string("未找到可用的私有 IPv4 地址（10/172.16–31/192.168 网段）。") + kSpecifyHint);
  }
  std::string message = "检测到多块私有 IPv4 网卡，无法自动选择：";
  for (const auto& address : found) message += "\n  - " + address;
  message += std::string("\n") + kSpecifyHint;
  throw AppError(err::kBadListen, message);
}

bool is_wildcard_listen(const std::string& address) {
  return address == "0.0.0.0" || address == "::" || address == "[::]";
}

ListenChoice settle_listen_address(const ResolvedConfig& config, bool network_mode, const AddressLister& lister,
                                   std::ostream& err) {
  ListenChoice choice{config.listen, config.listen_source};
  if (network_mode) {
    if (choice.address.empty()) {
      choice.address = choose_listen_address(config, lister);
      choice.source = "自动选择私有网卡";
    }
  } else if (choice.address.empty()) {
    choice.address = kLoopbackAddress;
    choice.source = "默认（本机窗口模式）";
  } else if (choice.address == kLocalhostName) {
    // The name may resolve to ::1 first; local mode serves IPv4 loopback.
    choice.address = kLoopbackAddress;
  } else if (choice.address != kLoopbackAddress) {
    throw AppError(err::kBadConfig, "监听地址 " + choice.address + " 需要配合 --server 使用；本地模式只监听回环。");
  }
  // In local mode a wildcard address has already been refused, so only network mode reaches this
  // check with one. The warning is written only after "--allow-any" has allowed it.
  if (is_wildcard_listen(choice.address)) {
    if (!config.allow_any) {
      throw AppError(err::kBadListen, "拒绝监听 " + choice.address +
                                       "：这会对所有网卡开放。确认要这样做时，请同时显式加 --allow-any。");
    }
    err << "警告：监听 " << choice.address << " 将对所有网卡开放，请确保处在可信内网。" << std::endl;
  }
  return choice;
}

std::string bind_address(const std::string& address) {
  // Strips one pair of brackets, so "[::1]" becomes "::1"; an address without brackets is returned
  // unchanged.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

std::string url_host(const std::string& address) {
  const std::string bare = bind_address(address);
  return bare.find(':') == std::string::npos ? bare : "[" + bare + "]";
}

}  // namespace norvane
