// The DTLS certificate a connection announces: the process's own, shared by its connections and
// made ahead by rtc::Preload(), or the one its configuration names in PEM files.
#include "peerpair.hpp"

#include "dtls/certificate.hpp"

#include <rtc/global.hpp>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

using namespace coretest;

namespace {

std::string announcedFingerprint(const rtc::Configuration &config)
{
	rtc::PeerConnection pc(config);
	pc.addTrack(videoSection("video", 1));
	pc.setLocalDescription();
	const auto description = pc.localDescription();
	return description && description->fingerprint() ? description->fingerprint()->value : "";
}

// A freshly generated certificate and its key as PEM files in a folder of their own.
struct PemFiles {
	PemFiles()
	{
		std::filesystem::create_directories(dir);
		const auto certificate = rtc::impl::Certificate::generate();
		fingerprint = certificate->fingerprint();
		auto write = [](const std::filesystem::path &path, auto writer) {
			std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "w"), &std::fclose);
			ASSERT_TRUE(file && writer(file.get()));
		};
		write(cert, [&](FILE *f) { return PEM_write_X509(f, certificate->x509()); });
		write(key, [&](FILE *f) {
			return PEM_write_PrivateKey(f, certificate->privateKey(), nullptr, nullptr, 0, nullptr,
						    nullptr);
		});
	}
	~PemFiles() { std::filesystem::remove_all(dir); }

	const std::filesystem::path dir =
		std::filesystem::temp_directory_path() / ("rtc-certificate-test-" + std::to_string(getpid()));
	const std::filesystem::path cert = dir / "cert.pem", key = dir / "key.pem";
	std::string fingerprint;
};

} // namespace

TEST(Certificate, ProcessEndsCleanlyWhileTheCertificateIsMade)
{
	// Fresh processes (not forks of this one, where the certificate exists already) that end at
	// once, as a program may without calling rtc::Cleanup(). A crash there depends on timing:
	// a few tries.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (int i = 0; i < 3; ++i)
		EXPECT_EXIT(
			{
				rtc::PeerConnection pc;
				std::exit(0);
			},
			testing::ExitedWithCode(0), "");
}

TEST(Certificate, ConnectionsOfAProcessShareOneCertificate)
{
	rtc::Preload();
	const auto first = announcedFingerprint({});
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(announcedFingerprint({}), first);
}

TEST(Certificate, ConfiguredFilesAreUsedAndChecked)
{
	PemFiles files;
	rtc::Configuration config;
	config.certificatePemFile = files.cert.string();
	config.keyPemFile = files.key.string();
	EXPECT_EQ(announcedFingerprint(config), files.fingerprint);
	EXPECT_NE(announcedFingerprint({}), files.fingerprint);

	// Each side checks the other's certificate against the fingerprint it announced.
	PeerPair pair(config, {});
	pair.a->addTrack(videoSection("video", 1));
	pair.wire();
	pair.a->setLocalDescription();
	EXPECT_TRUE(pair.waitConnected());

	config.keyPemFile = (files.dir / "missing.pem").string();
	EXPECT_THROW(rtc::PeerConnection{config}, std::runtime_error);
}
