// The box office's tickets: a short code that a person can read aloud and a gate can check,
// binding the seats, the amount and the booking server's run, authenticated with the box office's
// key (HMAC-SHA-512-256, libsodium's crypto_auth); and the code as a QR code drawn in SVG.
//
// A code is 16 characters of Crockford's base32 (digits and capitals without I, L, O, U) in four
// groups: "7K2M-Q9XD-4RTB-HW3N". Its 80 bits are 40 of ticket (a format number, sector, row, first
// and last seat, amount) and the first 40 bits of the HMAC of those with the run's identity: a
// code changed in any character, or made without the key, does not verify.
//
// Thread safety: every function may be called from any number of threads at once; a key is not
// changed after it is made.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t DIM_CHIAVE = 32;
using ChiaveBiglietti = std::array<unsigned char, DIM_CHIAVE>;

// A key made now from the system's random source, or one read from the file `percorso`: its
// contents (32 bytes at least, 4096 at most) hashed to a key. False with *errore (never the key).
bool chiaveCasuale(ChiaveBiglietti *chiave, std::string *errore);
bool chiaveDaFile(const char *percorso, ChiaveBiglietti *chiave, std::string *errore);

// What a ticket binds. Row and seats as users count them.
struct Biglietto {
    int32_t settore = 0;  // the sector's code, 1..9
    int32_t fila = 0;
    int32_t primoPosto = 0;
    int32_t ultimoPosto = 0;
    int32_t importo = 0;
    uint64_t corsa = 0;  // the booking server's run that booked it
    bool operator==(const Biglietto &) const = default;
};

// The code of `b`, or "" when its numbers do not fit a code (a row, a seat or an amount beyond
// what the stadium has).
std::string codiceBiglietto(const ChiaveBiglietti &chiave, const Biglietto &b);

// The ticket that `codice` names, with the run among `corse` under which it verifies; nothing
// when it is not a code (case and the dashes between the groups do not matter) or verifies under
// none of them.
std::optional<Biglietto> leggiBiglietto(const ChiaveBiglietti &chiave, std::string_view codice,
                                        const std::vector<uint64_t> &corse);

// `testo` as a QR code (error correction M, a four-module quiet zone), an SVG document of black
// squares on white; "" when it cannot be encoded.
std::string qrSvg(const std::string &testo);
