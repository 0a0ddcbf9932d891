// What a hostile local peer can hold of the ingest server: deadlines for
// silent sockets at every stage, the connection limit, one budget for the
// unfinished messages of all connections, and framing faults that are
// logged once, counted, and end the connection beyond a bound.

#include "ingest_test_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::ingest;
namespace {

// Short deadlines; the rules are the same at 10 s and 30 s.
IngestLimits quick_deadlines() {
    IngestLimits limits;
    limits.handshake_timeout = 300ms;
    limits.idle_timeout = 600ms;
    return limits;
}

Bytes slice_of(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

std::string peer_of(const ScriptedClient& client) { return "127.0.0.1:" + std::to_string(client.local_port()); }

Bytes four_bytes(std::uint32_t v) {
    return {static_cast<Byte>(v >> 24), static_cast<Byte>(v >> 16), static_cast<Byte>(v >> 8), static_cast<Byte>(v)};
}

class IngestLimitsTest : public IngestServerTest {
protected:
    std::size_t open_connections() {
        return loop.call([&] {
            std::size_t n = 0;
            for (const auto& conn : server->_connections()) n += conn->is_open();
            return n;
        });
    }
    std::size_t unfinished() { return loop.call([&] { return server->unfinished_bytes(); }); }
};

TEST_F(IngestLimitsTest, SilentSocketsAreClosedAtEveryStage) {
    struct Stage {
        const char* name;
        std::function<void(ScriptedClient&)> reach;
        const char* reason;
    };
    const std::vector<Stage> stages = {
        {"TCP only", [](ScriptedClient&) {}, "no complete handshake in time"},
        {"half a C1", [](ScriptedClient& c) { c.send(Bytes(1 + 700, 0x03)); }, "no complete handshake in time"},
        {"after the handshake", [](ScriptedClient& c) { c.handshake(); }, "no publish in time"},
        {"after connect",
         [](ScriptedClient& c) {
             c.handshake();
             c.send_command(command("connect", 1, {amf::object({{"app", amf::str("live")}})}));
             for (int i = 0; i < 5; ++i) c.read_message();
         },
         "no publish in time"},
        {"after publish",
         [](ScriptedClient& c) {
             c.handshake();
             c.publish();
         },
         "nothing received in time"},
    };
    start_server(quick_deadlines());
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        ScriptedClient client(port);
        stage.reach(client);
        EXPECT_TRUE(client.wait_closed(3s));
        EXPECT_TRUE(log_eventually("Closing " + peer_of(client) + ": " + stage.reason));
    }
    EXPECT_TRUE(eventually([&] { return open_connections() == 0; }));
}

TEST_F(IngestLimitsTest, APublisherThatKeepsSendingStays) {
    start_server(quick_deadlines());
    ScriptedClient client(port);
    client.handshake();
    client.publish();
    const auto until = std::chrono::steady_clock::now() + 1500ms;  // more than twice the idle deadline
    for (std::uint32_t ts = 0; std::chrono::steady_clock::now() < until; ts += 100) {
        client.send_message(4, 8, 1, ts, hex("AF01 00"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(logs.count_containing("Closing "), 0u);
    EXPECT_EQ(open_connections(), 1u);
}

TEST_F(IngestLimitsTest, AtTheLimitConnectionsThatHaveNotPublishedMakeRoom) {
    IngestLimits limits;
    limits.max_connections = 2;
    start_server(limits);
    ScriptedClient publisher(port);
    publisher.handshake();
    publisher.publish();
    auto idle = std::make_unique<ScriptedClient>(port);
    ASSERT_TRUE(eventually([&] { return open_connections() == 2; }));

    // Idle peers replace one another; the publisher is never touched.
    for (int round = 0; round < 5; ++round) {
        auto next = std::make_unique<ScriptedClient>(port);
        EXPECT_TRUE(idle->wait_closed(3s)) << round;
        idle = std::move(next);
    }
    EXPECT_TRUE(eventually([&] { return open_connections() == 2; }));
    EXPECT_EQ(logs.count_containing("Publisher connection limit of 2 reached"), 1u);

    // With every place taken by a publisher, a new connection is refused.
    idle->handshake();
    idle->publish("second");
    ScriptedClient refused(port);
    EXPECT_TRUE(refused.wait_closed(3s));
    publisher.send_command(command("createStream", 9));
    EXPECT_EQ(publisher.read_message().type, 20);
    EXPECT_EQ(open_connections(), 2u);
}

// A publisher that sends no frame an encoder would (a 2-byte audio message
// now and then) makes room at the limit once it has been silent long enough;
// one sending media does not, and a connection refused for it is counted.
TEST_F(IngestLimitsTest, AtTheLimitPublishersWithoutMediaMakeRoom) {
    IngestLimits limits;
    limits.max_connections = 2;
    limits.media_silence_timeout = 400ms;
    start_server(limits);
    ScriptedClient real(port);
    real.handshake();
    real.publish("real");
    ScriptedClient junk(port);
    junk.handshake();
    junk.publish("junk");
    auto refused = [&] { return loop.call([&] { return server->refused_connections(); }); };

    // Within the silence allowance both count as publishing.
    EXPECT_TRUE(ScriptedClient(port).wait_closed(3s));
    EXPECT_EQ(refused(), 1u);

    const Bytes frame = cat({hex("AF01"), Bytes(200, 0x21)});
    for (std::uint32_t ts = 0; ts < 700; ts += 50) {
        real.send_message(4, 8, 1, ts, frame);
        junk.send_message(4, 8, 1, ts, hex("AF01"));
        std::this_thread::sleep_for(50ms);
    }
    ScriptedClient newcomer(port);
    EXPECT_TRUE(junk.wait_closed(3s));
    newcomer.handshake();
    newcomer.publish("newcomer");
    real.send_command(command("createStream", 9));
    EXPECT_EQ(real.read_message().type, 20);
    EXPECT_EQ(open_connections(), 2u);
    EXPECT_EQ(refused(), 1u);
}

// Each peer sets a 16 MiB chunk size and announces a 16 MiB message. Memory
// follows the bytes that arrived, and all connections share one budget: when
// it is short, the peer that holds the most is closed, never one within its
// share; a peer that would pass the budget alone is closed itself.
TEST_F(IngestLimitsTest, UnfinishedMessagesOfAllConnectionsShareOneBudget) {
    IngestLimits limits;
    limits.max_unfinished_bytes = 1024 * 1024;
    start_server(limits);
    const std::uint32_t size = 0xFFFFFF;
    const Bytes message = chunked(6, 9, 1, 0, Bytes(size, 0x44), size);
    auto announce = [&](ScriptedClient& c, std::size_t payload) {
        c.handshake();
        c.send(chunked(2, 1, 0, 0, four_bytes(size)));
        c.send(slice_of(message, 12 + payload));
    };

    ScriptedClient one_byte(port);
    announce(one_byte, 1);
    ASSERT_TRUE(eventually([&] { return unfinished() > 0; }));
    EXPECT_LE(unfinished(), 64u * 1024) << "the announced length was committed, not the byte that came";

    std::vector<std::unique_ptr<ScriptedClient>> peers;
    for (std::size_t i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<ScriptedClient>(port));
        announce(*peers.back(), (100 + 100 * i) * 1024);
    }
    ASSERT_TRUE(eventually([&] { return unfinished() >= 600 * 1024; }));
    ScriptedClient newcomer(port);
    announce(newcomer, 400 * 1024);
    // The peer holding the most (300 KiB) made room.
    EXPECT_TRUE(peers[2]->wait_closed(3s));
    EXPECT_TRUE(eventually([&] {
        return logs.count_containing("127.0.0.1:" + std::to_string(peers[2]->local_port()) +
                                     ": its unfinished messages hold the most of the shared 1048576 bytes") == 1;
    }));
    EXPECT_FALSE(newcomer.wait_closed(200ms));
    EXPECT_FALSE(peers[0]->wait_closed(10ms));
    EXPECT_FALSE(one_byte.wait_closed(10ms));
    EXPECT_LE(unfinished(), limits.max_unfinished_bytes);
    EXPECT_TRUE(eventually([&] { return open_connections() == 4; }));
    // A connection that ends gives its share back.
    peers.clear();
    one_byte.close();
    newcomer.close();
    EXPECT_TRUE(eventually([&] { return unfinished() == 0; }));

    // Alone beyond the budget: nobody else to close.
    ScriptedClient hoarder(port);
    try {
        announce(hoarder, 1536 * 1024);
    } catch (const std::exception&) {
        // closed while sending
    }
    EXPECT_TRUE(hoarder.wait_closed(3s));
    EXPECT_TRUE(eventually(
        [&] { return logs.count_containing(": unfinished messages would hold more than 1048576 bytes, closing") == 1; }));
    EXPECT_TRUE(eventually([&] { return unfinished() == 0; }));
}

// One byte per fault: the first of a kind is logged, the rest counted, and
// beyond the bound the connection is closed with one summary line.
TEST_F(IngestLimitsTest, RepeatedFramingFaultsAreLoggedOnceAndEndTheConnection) {
    struct Case {
        const char* name;
        Bytes one_fault;
        std::string first_line;
        std::string summary;
    };
    const Bytes start_300 = slice_of(chunked(6, 9, 1, 0, Bytes(300, 0x11)), 12 + 128);
    const std::vector<Case> cases = {
        {"format 3 without a header", hex("C5"), "Received type-3 chunk without previous header for cs_id=5, skipping",
         "Repeated faults not logged again: type-3 chunk without previous header x100"},
        {"unfinished messages cut off", start_300, "Dropped unfinished message on cs_id=6: 128 of 300 bytes",
         "Repeated faults not logged again: unfinished message dropped x100"},
        {"malformed control messages", chunked(2, 5, 0, 0, hex("0000")),
         "Error at chunk 1: control message body must be 4 bytes, got 2",
         "Repeated faults not logged again: malformed control message x100"},
    };
    start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto client = connected_client();
        Bytes flood;
        for (int i = 0; i < 10'000; ++i) flood.insert(flood.end(), c.one_fault.begin(), c.one_fault.end());
        try {
            client->send(flood);
        } catch (const std::exception&) {
            // closed while sending
        }
        EXPECT_TRUE(client->wait_closed(5s));
        ASSERT_TRUE(log_eventually("Connection closed: " + peer_of(*client)));
        EXPECT_EQ(logs.count_containing(c.first_line), 1u);
        EXPECT_EQ(logs.count_containing("more than 100 framing faults, closing"), 1u);
        EXPECT_TRUE(logs.contains(c.summary));
        EXPECT_LE(logs.records().size(), 20u);
    }
}


// A publisher that goes away while its replies are being written is gone at
// once, not listed until a deadline.
TEST_F(IngestLimitsTest, APeerThatClosesWhileRepliesAreWrittenIsDroppedAtOnce) {
    struct Case {
        const char* name;
        bool reset;
    };
    start_server();
    Bytes commands;
    for (int i = 0; i < 2000; ++i) {
        commands = cat({commands, chunked(3, 20, 0, 0, command("connect", i, {amf::object({{"app", amf::str("live")}})}))});
    }
    for (const Case c : {Case{"closed", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        auto client = connected_client();
        client->send(commands);
        if (c.reset) client->reset();
        else client->close();
        EXPECT_TRUE(eventually([&] { return open_connections() == 0; }, 2s));
        EXPECT_TRUE(eventually([&] { return loop.call([&] { return server->_connections().empty(); }); }, 2s));
    }
}

}  // namespace
}  // namespace tarvolin::testing
