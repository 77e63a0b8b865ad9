// ICE (RFC 8445) for one bundled component through a libnice agent running on its own GLib
// loop thread. Every event callback runs on that thread; send() may be called from any thread.
#pragma once

#include "ice/glibloop.hpp"
#include "rtc/configuration.hpp"

#include <nice/agent.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtc::impl {

struct GObjectDeleter {
	void operator()(gpointer object) const { g_object_unref(object); }
};

class IceTransport {
public:
	enum class State { New, Checking, Connected, Completed, Failed, Disconnected };

	struct Callbacks {
		std::function<void(std::string candidate)> candidate; // "candidate:..."
		std::function<void()> gatheringDone;
		std::function<void(State state)> stateChange;
		std::function<void(const std::byte *data, size_t size)> recv;
	};

	// Throws std::invalid_argument when an ICE server cannot be resolved.
	IceTransport(const Configuration &config, Callbacks callbacks);
	~IceTransport();

	IceTransport(const IceTransport &) = delete;
	IceTransport &operator=(const IceTransport &) = delete;

	void setControlling(bool controlling);
	void setLocalCredentials(const std::string &ufrag, const std::string &pwd);
	std::pair<std::string, std::string> localCredentials() const;
	void setRemoteCredentials(const std::string &ufrag, const std::string &pwd);
	void addRemoteCandidate(const std::string &candidate);
	void remoteGatheringDone();
	// Starts gathering once; later calls do nothing.
	void gather();
	// Before ICE has selected a pair, libnice refuses to send: the first datagrams (a DTLS flight
	// answering a peer that started early) are held and go out as soon as a pair is selected,
	// instead of waiting for the peer's retransmission a second later.
	bool send(const std::byte *data, size_t size);

	// Local and remote address ("ip:port") of the selected pair, once there is one.
	std::optional<std::pair<std::string, std::string>> selectedAddresses() const;
	// The selected pair as candidate lines ("candidate:..."), once there is one.
	std::optional<std::pair<std::string, std::string>> selectedCandidates() const;
	// More STUN or TURN servers; only before gather(). Throws std::invalid_argument like the
	// constructor.
	void addServers(const std::vector<IceServer> &servers);

	GlibLoop &loop() { return *mLoop; }

private:
	static void onCandidate(NiceAgent *agent, NiceCandidate *candidate, gpointer self);
	static void onGatheringDone(NiceAgent *agent, guint streamId, gpointer self);
	static void onFirstCheck(NiceAgent *agent, guint streamId, gpointer self);
	static void onSelectedPair(NiceAgent *agent, guint streamId, guint componentId, NiceCandidate *local,
				   NiceCandidate *remote, gpointer self);
	static void onComponentState(NiceAgent *agent, guint streamId, guint componentId, guint state, gpointer self);
	static void onRecv(NiceAgent *agent, guint streamId, guint componentId, guint len, gchar *buf, gpointer self);

	void addLocalAddresses(const Configuration &config);
	void flushHeld();
	void enlargeSocketBuffers();

	Callbacks mCallbacks;
	std::unique_ptr<GlibLoop> mLoop;
	std::unique_ptr<NiceAgent, GObjectDeleter> mAgent;
	guint mStreamId = 0;
	bool mGatheringStarted = false;
	bool mConnectedOnce = false;
	// Datagrams held until a pair is selected; a few DTLS flights at most.
	static constexpr size_t kMaxHeld = 16;
	std::mutex mHeldMutex;
	std::vector<std::vector<std::byte>> mHeld;
	bool mPairSelected = false; // under mHeldMutex
	bool mStunSet = false;
};

} // namespace rtc::impl
