// The libical reference of the calendar tests (tests/peers/ical_peer.c),
// built once per test process with the system's C compiler and pkg-config,
// and run on files the test writes.
#pragma once

#include <string>
#include <vector>

// The peer program's path; empty when it cannot be built (why in *reason).
std::string IcalPeer_Program(std::string *reason = nullptr);
// Runs the peer with the arguments and answers what it printed (its exit
// status in *code).
std::string IcalPeer_Run(const std::vector<std::string> &args, int *code = nullptr);
