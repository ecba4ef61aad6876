// The upstream protocol against a real DNS server: dnsmasq holding a TXT set of about 5 KB,
// which it can only send whole over TCP, and a small answer that needs no retry.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"
#include "resolver/dns_query.h"
#include "tests/common/free_port.h"
#include "tests/resolver/test_support.h"

// Declared for posix_spawn, so that dnsmasq runs with the test's own environment.
extern char** environ;

namespace varnel {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
// The number of TXT records dnsmasq serves for big.test.
constexpr int kBigRecords = 20;

std::string BigText(int i) {
  // For example, BigText(0) is "r100:" followed by 240 'x', 245 characters in all. Starting at 100
  // keeps the number at three digits, so every text has the same length and a distinct prefix.
  return "r" + std::to_string(100 + i) + ":" + std::string(240, 'x');
}

// dnsmasq serving local records on 127.0.0.1 for the lifetime of the object. Its
// configuration and process-id files live in a folder of its own: dnsmasq replaces its
// process-id file, so it must never be a shared path such as /dev/null.
class Dnsmasq {
 public:
  // dnsmasq gets an empty configuration file of its own. The constructor makes up to five
  // attempts, each on a newly chosen free port, and stops as soon as pid_ holds a running process.
  // If the folder cannot be made, folder_ stays empty and pid_ stays 0, so Running() is false and
  // the destructor removes nothing.
  Dnsmasq() {
    char pattern[] = "/tmp/varnel-dnsmasq-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return;
    }
    folder_ = pattern;
    std::ofstream(folder_ + "/dnsmasq.conf").flush();
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeUdpPort();
      std::vector<std::string> args = {kDnsmasq,
                                       "--keep-in-foreground",
                                       "--conf-file=" + folder_ + "/dnsmasq.conf",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--bind-interfaces",
                                       "--listen-address=127.0.0.1",
                                       "--port=" + std::to_string(port_),
                                       "--user=root",
                                       "--pid-file=" + folder_ + "/dnsmasq.pid",
                                       "--txt-record=small.test,small"};
      for (int i = 0; i < kBigRecords; ++i) {
        args.push_back("--txt-record=big.test," + BigText(i));
      }
      // The pointers point into the strings of args, which must live until posix_spawn returns.
      // The array must end with a null pointer.
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      // A failed spawn ends the attempts at once, because another port would not help.
      if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = 0;
        return;
      }
      if (!WaitUntilAnswering()) {
        Stop();  // most likely the port was taken meanwhile: another one
      }
    }
  }
  ~Dnsmasq() {
    Stop();
    if (!folder_.empty()) {
      std::filesystem::remove_all(folder_);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string Entry() const { return "127.0.0.1#" + std::to_string(port_); }

 private:
  // The loop runs for up to 10 s. Each round first checks whether dnsmasq has exited, then sends a
  // TXT question for small.test with a 200 ms timeout. Any reply means it is serving; a socket
  // error (no listener yet, or no answer) waits 50 ms and tries again.
  bool WaitUntilAnswering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG this returns the pid only when the child has already exited, and it reaps the
      // child. Clearing pid_ then keeps Stop from signalling a process that is gone.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;  // exited: it could not start
        return false;
      }
      auto query = test::MakeQuery("small.test", DnsTypeTXT);
      TclDnsMessage response;
      auto resolver = test::MakeResolver(Entry());
      resolver->SetTimeOut(200);
      try {
        resolver->Resolve(*query, response);
        return true;
      } catch (const EclSocketError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      // SIGTERM, then a blocking waitpid, so the process is reaped before the destructor removes
      // its folder.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::string folder_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST(RealPeer, DnsmasqAnswersALargeSetWholeThroughTheTcpRetry) {
  if (access(kDnsmasq, X_OK) != 0) {
    GTEST_SKIP() << "dnsmasq is not installed";
  }
  Dnsmasq peer;
  ASSERT_TRUE(peer.Running()) << "dnsmasq did not start";

  auto query = test::MakeQuery("big.test", DnsTypeTXT);
  TclDnsMessage response;
  test::MakeResolver(peer.Entry())->Resolve(*query, response);
  // All twenty records must arrive in one response. Their order is not assumed, so each expected
  // text is searched for.
  ASSERT_EQ(response.Answers().Count(), kBigRecords);
  std::vector<std::string> texts;
  for (const TclDnsRecord& record : response.Answers()) {
    // A reference dynamic_cast throws std::bad_cast on a record that is not TXT, which fails the
    // test.
    texts.push_back(dynamic_cast<const TclDnsTXTRecord&>(record).Text());
  }
  for (int i = 0; i < kBigRecords; ++i) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), BigText(i)), texts.end()) << i;
  }
  EXPECT_FALSE(response.Header().IsTruncated());
  EXPECT_EQ(response.AdditionalRecords().Count(), 0) << "dnsmasq's OPT record is stripped";

  query = test::MakeQuery("small.test", DnsTypeTXT);
  // The same response object is reused. The one-record answer must fully replace the big one, with
  // no additional records left over.
  test::MakeResolver(peer.Entry())->Resolve(*query, response);
  ASSERT_EQ(response.Answers().Count(), 1);
  EXPECT_EQ(dynamic_cast<const TclDnsTXTRecord&>(response.Answers().Items(0)).Text(), "small");
  EXPECT_EQ(response.AdditionalRecords().Count(), 0);
}

}  // namespace
}  // namespace varnel
