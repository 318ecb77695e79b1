// The agent's certificate checks against a local TLS server with a certificate of the
// test's own: refused with the built-in roots, accepted with the test's root, and refused
// when the name does not match.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remote/http.h"

namespace nivra::remote::http {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nivra-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
    std::ifstream in(dir_ / "cert.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    cert_ = ss.str();

    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(),
                                                   (dir_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  nivra::Result<Reply, Failure> get(const std::string& host, std::string_view roots) {
    Options o;
    o.limit = std::chrono::milliseconds(5000);
    o.roots = roots;
    auto agent = Agent::create(o);
    std::string url = "https://" + host + ":" + std::to_string(port_) + "/ping";
    return agent->request("GET", url, {{"content-type", "application/json"}}, "");
  }

  std::filesystem::path dir_;
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TlsTest, ChecksTheServerAgainstTheGivenRoots) {
  // The built-in public roots do not know the test's certificate.
  auto untrusted = get("localhost", {});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, Failure::Kind::Transport);
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos)
      << untrusted.error().text;
  // With the test's certificate as the only root, the same server is accepted.
  auto trusted = get("localhost", cert_);
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);
  // The name is checked too: the certificate is for localhost, not 127.0.0.1.
  auto wrong_name = get("127.0.0.1", cert_);
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error().kind, Failure::Kind::Transport);
  EXPECT_NE(wrong_name.error().text.find("127.0.0.1"), std::string::npos)
      << wrong_name.error().text;
}

}  // namespace
}  // namespace nivra::remote::http
