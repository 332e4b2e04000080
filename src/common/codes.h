// TELNET wire codes: commands, option codes and suboption qualifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvind {

// Commands (the byte after IAC).
inline constexpr std::uint8_t IAC = 255;
// One option byte follows each of DONT, DO, WONT and WILL: 255 253 31 asks the peer to send its
// window size.
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
// Opens a suboption that runs to IAC SE: a window of 80 by 24 is 255 250 31 0 80 0 24 255 240. A
// data byte of 255 inside is doubled, so it cannot pass for the end.
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t GA = 249;
inline constexpr std::uint8_t EL = 248;
inline constexpr std::uint8_t EC = 247;
inline constexpr std::uint8_t AYT = 246;
inline constexpr std::uint8_t AO = 245;
inline constexpr std::uint8_t IP = 244;
inline constexpr std::uint8_t BREAK = 243;
inline constexpr std::uint8_t DM = 242;
inline constexpr std::uint8_t NOP = 241;
inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t EOR = 239;
inline constexpr std::uint8_t ABORT = 238;
inline constexpr std::uint8_t SUSP = 237;
inline constexpr std::uint8_t xEOF = 236;

// Option codes.
inline constexpr int TELOPT_BINARY = 0;
inline constexpr int TELOPT_ECHO = 1;
inline constexpr int TELOPT_SGA = 3;
inline constexpr int TELOPT_STATUS = 5;
inline constexpr int TELOPT_TM = 6;
inline constexpr int TELOPT_LOGOUT = 18;
inline constexpr int TELOPT_TTYPE = 24;
inline constexpr int TELOPT_EOR = 25;
inline constexpr int TELOPT_NAWS = 31;
inline constexpr int TELOPT_TSPEED = 32;
inline constexpr int TELOPT_LFLOW = 33;
inline constexpr int TELOPT_LINEMODE = 34;
inline constexpr int TELOPT_XDISPLOC = 35;
inline constexpr int TELOPT_ENVIRON = 36;
// A peer can send any option byte up to 255, so a code needs checking against this bound before it
// indexes a table of this size.
inline constexpr int NTELOPTS = 39;  // codes 0 to 38 have names

// Suboption qualifiers and ENVIRON data codes.
inline constexpr std::uint8_t TELQUAL_IS = 0;
inline constexpr std::uint8_t TELQUAL_SEND = 1;
inline constexpr std::uint8_t TELQUAL_INFO = 2;
// These share their numbers with the qualifiers, and only position tells them apart: in 36 0 1 the
// 0 is TELQUAL_IS and the 1 is ENV_VAR.
inline constexpr std::uint8_t ENV_VALUE = 0;
inline constexpr std::uint8_t ENV_VAR = 1;
inline constexpr std::uint8_t ENV_ESC = 2;

}  // namespace korvind
