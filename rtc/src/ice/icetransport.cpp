/*
 * Wraps a libnice agent with one stream and one component, and turns its GLib signals into the
 * owner's callbacks. The constructor sets the agent up completely, addresses and servers included,
 * before it connects any handler. Remote credentials, remote candidates and the start of gathering
 * are posted to the GlibLoop and so run there in the order of the calls, while the other setters,
 * the getters and send() call the agent directly. Datagrams refused before a pair is selected wait
 * in mHeld until onSelectedPair flushes them. The destructor takes the agent apart on the loop
 * thread and joins it before the members go.
 */
#include "ice/icetransport.hpp"

#include "core/log.hpp"

#include <nice/interfaces.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

constexpr guint kComponent = 1;
// Pacing of connectivity checks (Ta): libnice's default of 20 ms holds every connection's first
// check for that long; 5 ms is the shortest interval between checks RFC 8445 (14.2) allows.
constexpr guint kCheckPacingMs = 5;

// Strings allocated by GLib or libnice must go back through g_free, not delete.
template <typename T> struct GFreeDeleter {
	void operator()(T *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter<gchar>>;

// Turns a host name into a numeric address, which is what the agent is given for its servers. The
// lookup blocks the calling thread. The first IPv4 result wins; with none, the first result of any
// family is used.
std::string resolve(const std::string &host, uint16_t port, bool tcp)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
	hints.ai_flags = AI_ADDRCONFIG;
	addrinfo *result = nullptr;
	if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) {
		// AI_ADDRCONFIG hides everything when only loopback is up; retry without it.
		hints.ai_flags = 0;
		if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
			throw std::invalid_argument("Unable to resolve ICE server \"" + host + "\"");
	}
	// Frees the list on every way out, including the throw below. `chosen` points into it, so it
	// has to live until getnameinfo has run.
	std::unique_ptr<addrinfo, void (*)(addrinfo *)> guard(result, freeaddrinfo);
	char buf[NI_MAXHOST];
	// Prefer IPv4: relays are reached through it in most set-ups.
	const addrinfo *chosen = result;
	for (const addrinfo *ai = result; ai; ai = ai->ai_next)
		if (ai->ai_family == AF_INET) {
			chosen = ai;
			break;
		}
	if (getnameinfo(chosen->ai_addr, chosen->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST) != 0)
		throw std::invalid_argument("Unable to resolve ICE server \"" + host + "\"");
	return buf;
}

} // namespace

// The loop is made in the initializer list because the agent is bound to its context; its thread
// is therefore already running while the body executes.
IceTransport::IceTransport(const Configuration &config, Callbacks callbacks)
    : mCallbacks(std::move(callbacks)), mLoop(std::make_unique<GlibLoop>())
{
	auto options = NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE);
	mAgent.reset(nice_agent_new_full(mLoop->context(), NICE_COMPATIBILITY_RFC5245, options));
	if (!mAgent)
		throw std::runtime_error("Unable to create the ICE agent");
	// g_object_set is variadic: nothing converts the values, so each is passed in the type of its
	// property, and nullptr ends the list.
	g_object_set(mAgent.get(), "ice-tcp", gboolean(config.enableIceTcp), "ice-udp", TRUE, "upnp", FALSE,
		     "force-relay", gboolean(config.iceTransportPolicy == TransportPolicy::Relay), "stun-pacing-timer",
		     kCheckPacingMs, nullptr);

	mStreamId = nice_agent_add_stream(mAgent.get(), 1);
	if (mStreamId == 0)
		throw std::runtime_error("Unable to add an ICE stream");
	// The full range 1024-65535 leaves the agent's own port choice alone. Narrowing either end is
	// enough to set both: 1024-60000 gets here through its end alone.
	if (config.portRangeBegin > 1024 || config.portRangeEnd < 65535)
		nice_agent_set_port_range(mAgent.get(), mStreamId, kComponent, config.portRangeBegin,
					  config.portRangeEnd);

	addLocalAddresses(config);
	addServers(config.iceServers);

	// Connected only after the steps that can throw: when a constructor throws, the destructor
	// does not run, and nothing would disconnect handlers that hold `this`.
	g_signal_connect(mAgent.get(), "new-candidate-full", G_CALLBACK(onCandidate), this);
	g_signal_connect(mAgent.get(), "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
	g_signal_connect(mAgent.get(), "component-state-changed", G_CALLBACK(onComponentState), this);
	// Only for the debug log: where the time of a connection goes.
	g_signal_connect(mAgent.get(), "initial-binding-request-received", G_CALLBACK(onFirstCheck), this);
	g_signal_connect(mAgent.get(), "new-selected-pair-full", G_CALLBACK(onSelectedPair), this);
	// Passing the loop's context makes onRecv run on the loop thread, like the signal handlers.
	nice_agent_attach_recv(mAgent.get(), mStreamId, kComponent, mLoop->context(), onRecv, this);
}

IceTransport::~IceTransport()
{
	// Tasks already posted run first; the agent is released on its own thread once the loop
	// has stopped, so that no signal is being emitted into this object meanwhile. The owner
	// never destroys this object on the loop thread itself.
	mLoop->stop([this] {
		g_signal_handlers_disconnect_by_data(mAgent.get(), this);
		// The receive callback is not a signal handler, so the disconnect above does not cover it;
		// a null function detaches it.
		nice_agent_attach_recv(mAgent.get(), mStreamId, kComponent, nullptr, nullptr, nullptr);
		nice_agent_remove_stream(mAgent.get(), mStreamId);
		mAgent.reset();
	});
	// Joined before the loop goes: tasks still queued run first and may reach loop().
	mLoop->join();
	mLoop.reset();
}

void IceTransport::addLocalAddresses(const Configuration &config)
{
	std::vector<std::string> addresses;
	if (config.bindAddress) {
		addresses.push_back(*config.bindAddress);
	} else {
		// libnice leaves out loopback interfaces; use them only when there is nothing else, as in
		// a network namespace that only has loopback.
		GList *ips = nice_interfaces_get_local_ips(TRUE);
		std::vector<std::string> loopback;
		for (GList *it = ips; it; it = it->next) {
			std::string ip(static_cast<char *>(it->data));
			if (ip.rfind("127.", 0) == 0)
				loopback.push_back(ip);
			else if (ip != "::1" && ip.rfind("fe80", 0) != 0)
				addresses.push_back(ip);
		}
		g_list_free_full(ips, g_free);
		if (addresses.empty())
			addresses = loopback.empty() ? std::vector<std::string>{"127.0.0.1"} : loopback;
	}
	for (const auto &ip : addresses) {
		NiceAddress addr;
		nice_address_init(&addr);
		// Text that does not parse as an IP address is skipped without an error.
		if (nice_address_set_from_string(&addr, ip.c_str()))
			nice_agent_add_local_address(mAgent.get(), &addr);
	}
}

void IceTransport::addServers(const std::vector<IceServer> &servers)
{
	for (const auto &server : servers) {
		if (server.type == IceServer::Type::Stun) {
			// The flag is a member, so the first STUN server wins across calls too: one given to
			// the constructor makes a later addServers() skip its own.
			if (mStunSet)
				continue; // libnice takes a single STUN server
			std::string ip = resolve(server.hostname, server.port, false);
			g_object_set(mAgent.get(), "stun-server", ip.c_str(), "stun-server-port", guint(server.port),
				     nullptr);
			mStunSet = true;
			continue;
		}
		NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
		if (server.relayType == IceServer::RelayType::TurnTcp)
			type = NICE_RELAY_TYPE_TURN_TCP;
		else if (server.relayType == IceServer::RelayType::TurnTls)
			type = NICE_RELAY_TYPE_TURN_TLS;
		// TLS runs over TCP, so both of those relay types are looked up as stream sockets and only
		// TURN over UDP as datagram.
		std::string ip = resolve(server.hostname, server.port, type != NICE_RELAY_TYPE_TURN_UDP);
		if (!nice_agent_set_relay_info(mAgent.get(), mStreamId, kComponent, ip.c_str(), server.port,
					       server.username.c_str(), server.password.c_str(), type))
			throw std::invalid_argument("Unable to use TURN server \"" + server.hostname + "\"");
	}
}

void IceTransport::setControlling(bool controlling)
{
	g_object_set(mAgent.get(), "controlling-mode", gboolean(controlling), nullptr);
}

void IceTransport::setLocalCredentials(const std::string &ufrag, const std::string &pwd)
{
	nice_agent_set_local_credentials(mAgent.get(), mStreamId, ufrag.c_str(), pwd.c_str());
}

std::pair<std::string, std::string> IceTransport::localCredentials() const
{
	gchar *ufrag = nullptr, *pwd = nullptr;
	nice_agent_get_local_credentials(mAgent.get(), mStreamId, &ufrag, &pwd);
	// The agent hands over newly allocated strings. They are owned here before the std::string
	// copies are made, so they are freed even if a copy throws.
	GCharPtr u(ufrag), p(pwd);
	return {ufrag ? ufrag : "", pwd ? pwd : ""};
}

void IceTransport::setRemoteCredentials(const std::string &ufrag, const std::string &pwd)
{
	// Captures copies, as the caller's strings may be gone when the task runs. `this` stays valid
	// because the destructor lets queued tasks finish first.
	mLoop->post([this, ufrag, pwd] {
		nice_agent_set_remote_credentials(mAgent.get(), mStreamId, ufrag.c_str(), pwd.c_str());
	});
}

void IceTransport::addRemoteCandidate(const std::string &candidate)
{
	// The parser wants a whole SDP attribute line: "candidate:1 ..." becomes "a=candidate:1 ...".
	mLoop->post([this, line = "a=" + candidate] {
		NiceCandidate *parsed = nice_agent_parse_remote_candidate_sdp(mAgent.get(), mStreamId, line.c_str());
		if (!parsed)
			return; // a form libnice cannot use (e.g. an unresolved mDNS name)
		// The list stays ours after the call, so its cell and the candidate in it are both freed
		// below.
		GSList *list = g_slist_append(nullptr, parsed);
		nice_agent_set_remote_candidates(mAgent.get(), mStreamId, kComponent, list);
		g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
	});
}

void IceTransport::remoteGatheringDone()
{
	mLoop->post([this] { nice_agent_peer_candidate_gathering_done(mAgent.get(), mStreamId); });
}

void IceTransport::gather()
{
	mLoop->post([this] {
		// Read and written only in this task, on the loop thread, so it needs no lock. It stays
		// set when gathering fails: the failure is reported once and a later gather() does not try
		// again.
		if (mGatheringStarted)
			return;
		mGatheringStarted = true;
		if (!nice_agent_gather_candidates(mAgent.get(), mStreamId) && mCallbacks.stateChange)
			mCallbacks.stateChange(State::Failed);
	});
}

bool IceTransport::send(const std::byte *data, size_t size)
{
	if (nice_agent_send(mAgent.get(), mStreamId, kComponent, guint(size), reinterpret_cast<const gchar *>(data)) >=
	    0)
		return true;
	std::lock_guard<std::mutex> lock(mHeldMutex);
	// A pair may have been selected between the refused send and this lock. The flush is then
	// over, and a datagram queued now would stay behind, so the caller gets false. Before that, 16
	// refused datagrams are held and the 17th returns false. True therefore means sent or held.
	if (mPairSelected || mHeld.size() >= kMaxHeld)
		return false;
	mHeld.emplace_back(data, data + size);
	return true;
}

void IceTransport::flushHeld()
{
	std::vector<std::vector<std::byte>> held;
	{
		// The flag and the swap share one lock: a send() that gets it earlier has its datagram in
		// this batch, and one that gets it later sees the flag and does not queue. A later pair
		// change finds nothing held.
		std::lock_guard<std::mutex> lock(mHeldMutex);
		mPairSelected = true;
		held.swap(mHeld);
	}
	for (const auto &datagram : held)
		nice_agent_send(mAgent.get(), mStreamId, kComponent, guint(datagram.size()),
				reinterpret_cast<const gchar *>(datagram.data()));
	if (!held.empty())
		log(LogLevel::Debug, "ICE pair selected: sent the datagrams held until then");
}

std::optional<std::pair<std::string, std::string>> IceTransport::selectedAddresses() const
{
	NiceCandidate *local = nullptr, *remote = nullptr;
	if (!nice_agent_get_selected_pair(mAgent.get(), mStreamId, kComponent, &local, &remote))
		return std::nullopt;
	// IPv6 addresses get no brackets: ::1 with port 5000 reads "::1:5000", so the port is what
	// follows the last colon.
	auto text = [](const NiceCandidate *c) {
		char ip[NICE_ADDRESS_STRING_LEN];
		nice_address_to_string(&c->addr, ip);
		return std::string(ip) + ":" + std::to_string(nice_address_get_port(&c->addr));
	};
	return std::make_pair(text(local), text(remote));
}

std::optional<std::pair<std::string, std::string>> IceTransport::selectedCandidates() const
{
	NiceCandidate *local = nullptr, *remote = nullptr;
	if (!nice_agent_get_selected_pair(mAgent.get(), mStreamId, kComponent, &local, &remote))
		return std::nullopt;
	// The same generator formats the remote candidate as well. A failed conversion gives an empty
	// string, and the check below then returns no pair rather than half of one.
	auto line = [this](NiceCandidate *c) {
		GCharPtr sdp(nice_agent_generate_local_candidate_sdp(mAgent.get(), c));
		std::string text = sdp ? sdp.get() : "";
		if (text.rfind("a=", 0) == 0)
			text.erase(0, 2);
		return text;
	};
	auto pair = std::make_pair(line(local), line(remote));
	if (pair.first.empty() || pair.second.empty())
		return std::nullopt;
	return pair;
}

void IceTransport::enlargeSocketBuffers()
{
	// A key frame leaves as a burst of hundreds of packets; the default buffers drop part of it.
	GSocket *socket = nice_agent_get_selected_socket(mAgent.get(), mStreamId, kComponent);
	if (!socket)
		return; // relayed over TCP or TLS: no socket of our own
	int fd = g_socket_get_fd(socket);
	// 4 MiB each way, as a request: the system may grant less, and the results are ignored because
	// the connection works with smaller buffers too.
	int size = 4 * 1024 * 1024;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
	// Dropped only after the last use of `fd`, which belongs to the socket.
	g_object_unref(socket);
}

void IceTransport::onCandidate(NiceAgent *agent, NiceCandidate *candidate, gpointer data)
{
	auto *self = static_cast<IceTransport *>(data);
	GCharPtr sdp(nice_agent_generate_local_candidate_sdp(agent, candidate));
	if (!sdp || !self->mCallbacks.candidate)
		return;
	std::string line(sdp.get());
	if (line.rfind("a=", 0) == 0)
		line.erase(0, 2);
	// The caller is C code, which an exception must not unwind through, hence guarded() around the
	// owner's callback here and in the handlers below.
	guarded("ICE candidate", [&] { self->mCallbacks.candidate(std::move(line)); });
}

void IceTransport::onGatheringDone(NiceAgent *, guint, gpointer data)
{
	auto *self = static_cast<IceTransport *>(data);
	log(LogLevel::Debug, "ICE gathering done");
	if (self->mCallbacks.gatheringDone)
		guarded("ICE gathering", self->mCallbacks.gatheringDone);
}

void IceTransport::onFirstCheck(NiceAgent *, guint, gpointer)
{
	log(LogLevel::Debug, "ICE first connectivity check received");
}

void IceTransport::onSelectedPair(NiceAgent *, guint, guint, NiceCandidate *, NiceCandidate *, gpointer data)
{
	log(LogLevel::Debug, "ICE pair selected");
	static_cast<IceTransport *>(data)->flushHeld();
}

void IceTransport::onComponentState(NiceAgent *, guint, guint, guint state, gpointer data)
{
	auto *self = static_cast<IceTransport *>(data);
	State mapped;
	switch (state) {
	case NICE_COMPONENT_STATE_CONNECTING:
		mapped = State::Checking;
		break;
	case NICE_COMPONENT_STATE_CONNECTED:
		log(LogLevel::Debug, "ICE connected");
		mapped = State::Connected;
		// Decides how later losses are reported: CONNECTING then FAILED gives Failed, but
		// CONNECTED then FAILED gives Disconnected. READY sets it too, so the mapping does not
		// depend on CONNECTED having been seen.
		self->mConnectedOnce = true;
		self->enlargeSocketBuffers();
		break;
	case NICE_COMPONENT_STATE_READY:
		log(LogLevel::Debug, "ICE completed");
		mapped = State::Completed;
		self->mConnectedOnce = true;
		break;
	case NICE_COMPONENT_STATE_FAILED:
		mapped = self->mConnectedOnce ? State::Disconnected : State::Failed;
		break;
	case NICE_COMPONENT_STATE_DISCONNECTED:
		// Without an earlier connection this is the component's idle state, not a loss.
		mapped = self->mConnectedOnce ? State::Disconnected : State::New;
		break;
	default:
		// Other states, such as gathering, have no counterpart in State and reach no callback.
		return;
	}
	if (self->mCallbacks.stateChange)
		guarded("ICE state", [&] { self->mCallbacks.stateChange(mapped); });
}

void IceTransport::onRecv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data)
{
	auto *self = static_cast<IceTransport *>(data);
	// The bytes are passed on in libnice's own buffer without a copy; a callback that needs them
	// after it returns must copy them.
	if (self->mCallbacks.recv)
		guarded("ICE data", [&] { self->mCallbacks.recv(reinterpret_cast<const std::byte *>(buf), len); });
}

} // namespace rtc::impl
