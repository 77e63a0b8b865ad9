// A throw-away certificate authority and a server certificate it signed, written as PEM files
// into a fresh temporary folder that is removed again with the object.
#pragma once

#include <string>

namespace wstest {

class TestCa {
public:
	// The server certificate names `dnsName` only.
	explicit TestCa(const std::string &dnsName = "localhost");
	~TestCa();
	TestCa(const TestCa &) = delete;
	TestCa &operator=(const TestCa &) = delete;

	const std::string &caFile() const { return mCaFile; }
	const std::string &certFile() const { return mCertFile; }
	const std::string &keyFile() const { return mKeyFile; }

private:
	std::string mDir, mCaFile, mCertFile, mKeyFile;
};

} // namespace wstest
