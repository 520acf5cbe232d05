/*
 * Runs a Python script as a child with its standard input and output on two pipes, and exchanges
 * JSON lines with it. Apart from the final quit, every command goes through Ask, which writes one
 * line, blocks until one line comes back, and throws if the peer has ended or replies with an
 * error. Requests and replies are matched by order alone, so calls must not overlap. The
 * destructor copes with both a running child and one already killed.
 */
#pragma once
// The operator's aiortc peer as a child process, driven by one JSON command per line.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace virerud::intercom::test {

class PeerProcess {
public:
    PeerProcess() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child drops the parent's ends; if it kept the write end of its own input, closing
        // to_ would never show it an end of file.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {"/usr/bin/python3", OPERATOR_PEER_SCRIPT, nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("spawn peer");
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy of the child's output end closed, Ask gets EOF when the peer dies
        // instead of blocking forever.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    // The operator's app vanishes: no goodbye, no closing handshake.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Tells the destructor that the child is already reaped, so it only closes the streams.
        pid_ = -1;
    }

    ~PeerProcess() {
        if (pid_ < 0) {
            std::fclose(to_);
            std::fclose(from_);
            return;
        }
        std::fputs("{\"cmd\":\"quit\"}\n", to_);
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        // Up to 50 waits of 100 ms, about 5 s, for a voluntary exit. Once the child is reaped
        // here, the next waitpid returns -1 rather than 0, so the SIGKILL below is skipped.
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100'000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    nlohmann::json Ask(const nlohmann::json& command) {
        // dump() without indentation gives one line, and line breaks inside an SDP string come out
        // escaped.
        const std::string line = command.dump() + "\n";
        std::fputs(line.c_str(), to_);
        // A stream on a pipe is fully buffered; unflushed, the command would stay here while both
        // sides wait.
        std::fflush(to_);
        std::string reply;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) reply += static_cast<char>(c);
        if (reply.empty()) throw std::runtime_error("peer ended");
        auto json = nlohmann::json::parse(reply);
        if (json.contains("error")) throw std::runtime_error("peer: " + json["error"].get<std::string>());
        return json;
    }

    std::string Offer(bool audio = true, bool video = false) {
        return Ask({{"cmd", "offer"}, {"audio", audio}, {"video", video}})["offer"];
    }
    void Answer(const std::string& sdp) { Ask({{"cmd", "answer"}, {"sdp", sdp}}); }
    bool WaitConnected(double seconds) { return Ask({{"cmd", "wait_connected"}, {"timeout", seconds}})["connected"]; }
    // Starts a tone on the peer's microphone; returns when it started (CLOCK_MONOTONIC seconds).
    double Tone(double freq, double seconds, int amplitude = 8000) {
        return Ask({{"cmd", "tone"}, {"freq", freq}, {"seconds", seconds}, {"amplitude", amplitude}})["at"];
    }
    // When the first chunk louder than `threshold` arrived at the peer from now on, if it did.
    std::optional<double> Onset(int threshold, double timeout) {
        auto at = Ask({{"cmd", "onset"}, {"threshold", threshold}, {"timeout", timeout}})["at"];
        if (at.is_null()) return std::nullopt;
        return at.get<double>();
    }
    nlohmann::json Record(double seconds) { return Ask({{"cmd", "record"}, {"seconds", seconds}}); }
    void Close() { Ask({{"cmd", "close"}}); }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace virerud::intercom::test
