// The signalling WebSocket with real clients: join, presence, relay and refusals.
#include "flow.hpp"
#include "in_process_server.hpp"
#include "invite_code.hpp"
#include "secrets.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace duetcast::testing;

namespace {

struct Room {
	TestServer server;
	Account alice, bob, carol;
	RoomTicket alice_ticket, bob_ticket;

	explicit Room(TestServer::Tweak tweak = {}) : server(std::move(tweak))
	{
		alice = register_user(server.port(), "alice");
		bob = register_user(server.port(), "bob");
		carol = register_user(server.port(), "carol");
		alice_ticket = create_room(server.port(), alice);
		bob_ticket = join_room(server.port(), bob, alice_ticket.invite_code);
	}
};

std::string error_code(WsClient &client)
{
	const auto reply = client.receive_json();
	if (!reply)
		return "<nothing>";
	EXPECT_EQ(str(*reply, "type"), "error") << body(*reply);
	return str(*reply, "code");
}

TEST(Signaling, JoinPresenceAndRelayBothWays)
{
	Room room;
	const auto port = room.server.port();
	auto alice = joined_client(port, room.alice, room.alice_ticket);
	EXPECT_FALSE(alice->receive(200ms)) << "nobody else is there yet";

	auto bob = joined_client(port, room.bob, room.bob_ticket);
	// The member already there hears of the newcomer, and the newcomer of her.
	EXPECT_EQ(body(*alice->receive_json()),
		  body({{"type", "presence"}, {"user_id", room.bob.id}, {"username", "bob"}, {"online", true}}));
	EXPECT_EQ(body(*bob->receive_json()),
		  body({{"type", "presence"}, {"user_id", room.alice.id}, {"username", "alice"}, {"online", true}}));

	// A room reply now shows both as online.
	const auto again = join_room(port, room.bob, room.alice_ticket.invite_code);
	for (const auto &m : again.reply.at("room").at("members").as_array())
		EXPECT_EQ(m.at("online"), true);

	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}};
	alice->send(body({{"type", "offer"}, {"to_user_id", room.bob.id}, {"payload", offer}}));
	EXPECT_EQ(body(*bob->receive_json()), body({{"type", "offer"},
						    {"from_user_id", room.alice.id},
						    {"from_username", "alice"},
						    {"payload", offer}}));
	const json::object answer{{"type", "answer"}, {"sdp", "v=0\r\n"}};
	bob->send(body({{"type", "answer"}, {"to_user_id", room.alice.id}, {"payload", answer}}));
	EXPECT_EQ(body(*alice->receive_json()), body({{"type", "answer"},
						      {"from_user_id", room.bob.id},
						      {"from_username", "bob"},
						      {"payload", answer}}));
	const json::object candidate{{"candidate", "candidate:1 1 UDP 2122317823 127.0.0.1 40000 typ host"},
				     {"mid", "0"}};
	bob->send(body({{"type", "ice-candidate"}, {"to_user_id", room.alice.id}, {"payload", candidate}}));
	EXPECT_EQ(body(*alice->receive_json()), body({{"type", "ice-candidate"},
						      {"from_user_id", room.bob.id},
						      {"from_username", "bob"},
						      {"payload", candidate}}));

	bob->close();
	EXPECT_EQ(body(*alice->receive_json()),
		  body({{"type", "presence"}, {"user_id", room.bob.id}, {"username", "bob"}, {"online", false}}));
}

TEST(Signaling, RefusalsCarryACodeAndLeaveTheChannelUsable)
{
	Room room;
	const auto port = room.server.port();
	const json::object payload{{"type", "offer"}, {"sdp", "v=0"}};

	WsClient early;
	ASSERT_EQ(early.connect(port, "/ws?token=" + ws_token(port, room.alice)), 101u);
	early.send(body({{"type", "offer"}, {"to_user_id", room.bob.id}, {"payload", payload}}));
	EXPECT_EQ(error_code(early), "not-joined");
	early.send(body({{"type", "join"}, {"room_token", room.bob_ticket.room_token}}));
	EXPECT_EQ(error_code(early), "invalid-room-token") << "bob's room token is not alice's";
	early.send(body({{"type", "join"}, {"room_token", "forged"}}));
	EXPECT_EQ(error_code(early), "invalid-room-token");
	early.close();

	auto alice = joined_client(port, room.alice, room.alice_ticket);
	const struct {
		std::string frame;
		const char *code;
	} cases[] = {
		{"{not json", "invalid-json"},
		{"[1,2,3]", "invalid-json"},
		{body({{"to_user_id", room.bob.id}}), "invalid-message"},
		{body({{"type", "chat"}, {"to_user_id", room.bob.id}, {"payload", payload}}), "unknown-type"},
		{body({{"type", "offer"}, {"payload", payload}}), "invalid-message"},
		{body({{"type", "offer"}, {"to_user_id", room.bob.id}, {"payload", "text"}}), "invalid-payload"},
		{body({{"type", "offer"}, {"to_user_id", room.alice.id}, {"payload", payload}}), "invalid-target"},
		{body({{"type", "offer"}, {"to_user_id", room.carol.id}, {"payload", payload}}), "not-in-room"},
		{body({{"type", "offer"}, {"to_user_id", room.bob.id}, {"payload", payload}}), "peer-offline"},
		{body({{"type", "offer"},
		       {"to_user_id", room.bob.id},
		       {"payload", {{"type", "offer"}, {"sdp", std::string(70 * 1024, 'x')}}}}),
		 "message-too-large"},
	};
	for (const auto &c : cases) {
		alice->send(c.frame);
		EXPECT_EQ(error_code(*alice), c.code) << c.frame.substr(0, 80);
	}
	alice->send_binary("\x01\x02");
	EXPECT_EQ(error_code(*alice), "binary-not-supported");

	// Still usable: bob comes online and the next relay reaches him.
	auto bob = joined_client(port, room.bob, room.bob_ticket);
	ASSERT_TRUE(alice->receive_json()); // bob's presence
	ASSERT_TRUE(bob->receive_json());   // alice's presence
	alice->send(body({{"type", "offer"}, {"to_user_id", room.bob.id}, {"payload", payload}}));
	EXPECT_EQ(str(*bob->receive_json(), "type"), "offer");
}

TEST(Signaling, AFloodIsRefusedThenDisconnected)
{
	Room room([](duetcast::Config &c) {
		c.ws_burst = 20;
		c.ws_per_second = 1;
	});
	auto alice = joined_client(room.server.port(), room.alice, room.alice_ticket);
	for (int i = 0; i < 100; ++i)
		alice->send(
			body({{"type", "ice-candidate"}, {"to_user_id", room.bob.id}, {"payload", json::object{}}}));
	int rate_limited = 0;
	while (auto frame = alice->receive(1000ms))
		rate_limited += str(json::parse(*frame), "code") == "rate-limited";
	EXPECT_GT(rate_limited, 0);
	EXPECT_EQ(alice->wait_closed(), "flood");
}

TEST(Signaling, ANewerChannelReplacesTheOldOneWithoutGoingOffline)
{
	Room room;
	const auto port = room.server.port();
	auto bob = joined_client(port, room.bob, room.bob_ticket);
	auto first = joined_client(port, room.alice, room.alice_ticket);
	ASSERT_TRUE(bob->receive_json());
	auto second = joined_client(port, room.alice, room.alice_ticket);
	EXPECT_EQ(first->wait_closed(), "replaced by a newer connection");
	// bob hears alice come online again, never offline.
	const auto presence = bob->receive_json();
	ASSERT_TRUE(presence);
	EXPECT_EQ(presence->at("online"), true);
	EXPECT_FALSE(bob->receive(300ms));
	bob->send(body({{"type", "answer"},
			{"to_user_id", room.alice.id},
			{"payload", {{"type", "answer"}, {"sdp", "v=0"}}}}));
	EXPECT_EQ(str(*second->receive_json(), "type"), "presence");
	EXPECT_EQ(str(*second->receive_json(), "type"), "answer");
}

// The owner's reset commits in the store; what reaches the removed member's channel may be lost
// (the relay was down) or come too early (before the channel attached). The store is driven
// directly here, the close of the REST call left out, as when it was lost.
TEST(Signaling, ARemovedMemberIsGoneWhicheverWayTheRemovalRaced)
{
	Room room;
	const auto port = room.server.port();
	duetcast::Services &services = room.server.server().services();
	const std::string room_id = str(room.alice_ticket.reply.at("room"), "id");
	auto alice = joined_client(port, room.alice, room.alice_ticket);
	auto bob = joined_client(port, room.bob, room.bob_ticket);
	ASSERT_TRUE(alice->receive_json());
	const std::int64_t now = room.server.clock().now();
	const auto reset =
		services.store->reset_invite(room_id, room.alice.id, duetcast::InviteCode::generate(), now + 3600, now);
	ASSERT_EQ(reset.removed, std::vector<std::string>{room.bob.id});

	// A room token issued after the removal (the reply to a join that raced it) opens nothing.
	const std::string late = duetcast::Secrets::random_token();
	services.store->save_token(duetcast::TokenKind::Room, duetcast::Secrets::token_digest(late),
				   duetcast::TokenGrant{room.bob.id, room_id, {}}, now + 3600);
	WsClient again;
	ASSERT_EQ(again.connect(port, "/ws?token=" + ws_token(port, room.bob)), 101u);
	again.send(body({{"type", "join"}, {"room_token", late}}));
	EXPECT_EQ(error_code(again), "invalid-room-token");

	// The channel already open is closed by the periodic membership check, and alice hears of it.
	EXPECT_EQ(bob->wait_closed(15000ms).value_or("<open>"), "removed from the room");
	const auto gone = alice->receive_json(3000ms);
	ASSERT_TRUE(gone);
	EXPECT_EQ(body(*gone),
		  body({{"type", "presence"}, {"user_id", room.bob.id}, {"username", "bob"}, {"online", false}}));
	EXPECT_FALSE(alice->wait_closed(100ms)) << "the owner stays";
}

TEST(Signaling, StopClosesChannelsWithAReason)
{
	Room room;
	auto alice = joined_client(room.server.port(), room.alice, room.alice_ticket);
	room.server.stop();
	EXPECT_EQ(alice->wait_closed(), "server shutting down");
}

} // namespace
