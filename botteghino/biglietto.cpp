/*
 * Turns a ticket into a 16-character signed code and back, obtains the signing key, and draws a
 * text as a QR code in SVG. To write a code, the fields are packed into 40 bits, signed together
 * with the run's identity, and the ticket and the start of the signature are spelled in base32.
 * Reading undoes these steps and tries the runs the caller lists, because the code does not carry
 * its run. The two functions that fill a key also initialise libsodium, so one of them must
 * succeed before codes are written or read.
 */
#include "botteghino/biglietto.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A character's position is its 5-bit value. I, L, O and U are absent, and the reader refuses them
// instead of mapping them to 1 or 0.
constexpr char ALFABETO[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";  // Crockford's base32
static_assert(sizeof ALFABETO == 33);
// Goes both in the ticket's top 4 bits and in the signed prefix, so changing it makes every
// earlier code unreadable.
constexpr unsigned FORMATO = 1;          // the layout of the ticket's 40 bits
constexpr size_t BYTE_DATI = 5;          // the ticket
constexpr size_t BYTE_FIRMA = 5;         // the first bytes of its HMAC
constexpr size_t CARATTERI = 16;         // (5 + 5) bytes, 5 bits a character
constexpr size_t GRUPPO = 4;             // characters between two dashes
constexpr size_t DIM_MASSIMA_FILE = 4096;
constexpr size_t DIM_MINIMA_FILE = 32;
constexpr unsigned char DOMINIO[] = {'b', 'i', 'g', 'l', 'i', 'e', 't', 't', 'o', FORMATO};

bool sodioPronto(std::string *errore) {
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass.
    if (sodium_init() >= 0) return true;
    *errore = "libsodium non si inizializza";
    return false;
}

// The ticket's fields in 40 bits, most significant byte first: format 4, sector 4, row 6, first
// seat 6, last seat 6, amount 14. False when a field does not fit.
bool impacchetta(const Biglietto &b, unsigned char dati[BYTE_DATI]) {
    // The upper bound is exclusive: 6 bits hold up to 63, 14 bits up to 16383.
    const auto entro = [](int32_t v, int32_t minimo, int bit) { return v >= minimo && v < (1 << bit); };
    if (!entro(b.settore, 1, 4) || !entro(b.fila, 1, 6) || !entro(b.primoPosto, 1, 6) ||
        !entro(b.ultimoPosto, b.primoPosto, 6) || !entro(b.importo, 0, 14))
        return false;
    // The range checks above keep the fields from overlapping. Sector 3, row 5, seats 10 to 12,
    // amount 4500 give the bytes 13 14 A3 11 94 in hex, which are spelled 2CAA-64CM.
    const uint64_t v = uint64_t{FORMATO} << 36 | uint64_t(b.settore) << 32 | uint64_t(b.fila) << 26 |
                       uint64_t(b.primoPosto) << 20 | uint64_t(b.ultimoPosto) << 14 | uint64_t(b.importo);
    for (size_t i = 0; i < BYTE_DATI; i++) dati[i] = static_cast<unsigned char>(v >> (8 * (BYTE_DATI - 1 - i)));
    return true;
}

std::optional<Biglietto> spacchetta(const unsigned char dati[BYTE_DATI]) {
    uint64_t v = 0;
    for (size_t i = 0; i < BYTE_DATI; i++) v = v << 8 | dati[i];
    if ((v >> 36) != FORMATO) return std::nullopt;
    Biglietto b;
    b.settore = static_cast<int32_t>(v >> 32 & 0xf);
    b.fila = static_cast<int32_t>(v >> 26 & 0x3f);
    b.primoPosto = static_cast<int32_t>(v >> 20 & 0x3f);
    b.ultimoPosto = static_cast<int32_t>(v >> 14 & 0x3f);
    b.importo = static_cast<int32_t>(v & 0x3fff);
    // Packing again applies the same range rules to what was read: the masks alone would let
    // through sector 0 or a last seat before the first.
    unsigned char prova[BYTE_DATI];
    if (!impacchetta(b, prova)) return std::nullopt;
    return b;
}

// The HMAC of the ticket's bytes and the run's identity (little-endian, whatever the machine).
void firma(const ChiaveBiglietti &chiave, const unsigned char dati[BYTE_DATI], uint64_t corsa,
           unsigned char uscita[crypto_auth_BYTES]) {
    unsigned char messaggio[sizeof DOMINIO + 8 + BYTE_DATI];
    memcpy(messaggio, DOMINIO, sizeof DOMINIO);
    for (size_t i = 0; i < 8; i++) messaggio[sizeof DOMINIO + i] = static_cast<unsigned char>(corsa >> (8 * i));
    memcpy(messaggio + sizeof DOMINIO + 8, dati, BYTE_DATI);
    // crypto_auth takes the key as a bare pointer, with no length to check.
    static_assert(DIM_CHIAVE == crypto_auth_KEYBYTES);
    crypto_auth(uscita, messaggio, sizeof messaggio, chiave.data());
}

}  // namespace

bool chiaveCasuale(ChiaveBiglietti *chiave, std::string *errore) {
    if (!sodioPronto(errore)) return false;
    randombytes_buf(chiave->data(), chiave->size());
    return true;
}

// The key is a hash of the file's whole content, so even a final newline counts. On failure
// *chiave is left as it was.
bool chiaveDaFile(const char *percorso, ChiaveBiglietti *chiave, std::string *errore) {
    if (!sodioPronto(errore)) return false;
    const int fd = open(percorso, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *errore = std::string("la chiave ") + percorso + " non si apre: " + strerror(errno);
        return false;
    }
    // One byte over the limit: a file too long shows as n = 4097 without being read to its end.
    unsigned char dati[DIM_MASSIMA_FILE + 1];
    size_t n = 0;
    for (;;) {
        const ssize_t r = read(fd, dati + n, sizeof dati - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *errore = std::string("la chiave ") + percorso + " non si legge: " + strerror(errno);
            // Closed only after the message is built, since close may change errno.
            close(fd);
            return false;
        }
        // A read may return less than asked, so the pieces add up in n until the file ends or the
        // buffer is full.
        if (r == 0 || (n += static_cast<size_t>(r)) == sizeof dati) break;
    }
    close(fd);
    const bool misura = n >= DIM_MINIMA_FILE && n <= DIM_MASSIMA_FILE;
    if (misura) crypto_generichash(chiave->data(), chiave->size(), dati, n, nullptr, 0);
    sodium_memzero(dati, sizeof dati);
    if (!misura) {
        *errore = std::string("la chiave ") + percorso + " deve avere da " + std::to_string(DIM_MINIMA_FILE) +
                  " a " + std::to_string(DIM_MASSIMA_FILE) + " byte";
        return false;
    }
    return true;
}

// Returns "" when a field does not fit its bits.
std::string codiceBiglietto(const ChiaveBiglietti &chiave, const Biglietto &b) {
    unsigned char byte[BYTE_DATI + BYTE_FIRMA];
    if (!impacchetta(b, byte)) return "";
    unsigned char mac[crypto_auth_BYTES];
    firma(chiave, byte, b.corsa, mac);
    memcpy(byte + BYTE_DATI, mac, BYTE_FIRMA);
    std::string codice;
    unsigned accumulo = 0, bit = 0;
    for (unsigned char c : byte) {
        // At most 4 bits are left over from the previous byte, so 12 bits are enough. The 80 bits
        // end exactly on the sixteenth character, with no padding.
        accumulo = (accumulo << 8 | c) & 0xfff;
        bit += 8;
        while (bit >= 5) {
            bit -= 5;
            // The dash is put before a character, at lengths 4, 9 and 14, so none ends the code.
            if (!codice.empty() && (codice.size() + 1) % (GRUPPO + 1) == 0) codice += '-';
            codice += ALFABETO[accumulo >> bit & 0x1f];
        }
    }
    return codice;
}

std::optional<Biglietto> leggiBiglietto(const ChiaveBiglietti &chiave, std::string_view codice,
                                        const std::vector<uint64_t> &corse) {
    // The 16 characters, in four groups with a dash between each two or with none.
    std::string cifre;
    // 16 characters and 3 dashes make 19; the dashes must then be at indexes 4, 9 and 14.
    const bool conTrattini = codice.size() == CARATTERI + CARATTERI / GRUPPO - 1;
    if (!conTrattini && codice.size() != CARATTERI) return std::nullopt;
    for (size_t i = 0; i < codice.size(); i++) {
        const char c = codice[i];
        if (conTrattini && i % (GRUPPO + 1) == GRUPPO) {
            if (c != '-') return std::nullopt;
            continue;
        }
        cifre += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    unsigned char byte[BYTE_DATI + BYTE_FIRMA];
    unsigned accumulo = 0, bit = 0;
    size_t n = 0;
    for (char c : cifre) {
        // strchr also finds the string's terminator, so a zero byte would otherwise pass as digit
        // 32.
        const char *p = c == '\0' ? nullptr : strchr(ALFABETO, c);
        if (p == nullptr) return std::nullopt;
        accumulo = (accumulo << 5 | static_cast<unsigned>(p - ALFABETO)) & 0xfff;
        bit += 5;
        if (bit >= 8) {
            bit -= 8;
            // The cast drops bits already used that are still above the new byte.
            byte[n++] = static_cast<unsigned char>(accumulo >> bit);
        }
    }
    std::optional<Biglietto> b = spacchetta(byte);
    if (!b) return std::nullopt;
    // The signature matches only under the run it was made with, which is how the run is
    // recovered. With an empty list no code is accepted.
    for (uint64_t corsa : corse) {
        unsigned char mac[crypto_auth_BYTES];
        firma(chiave, byte, corsa, mac);
        // Compares in constant time, and only the 5 bytes the code carries.
        if (sodium_memcmp(mac, byte + BYTE_DATI, BYTE_FIRMA) == 0) {
            b->corsa = corsa;
            return b;
        }
    }
    return std::nullopt;
}

std::string qrSvg(const std::string &testo) {
    // Version 0 lets the library choose the smallest symbol that fits. The text is read up to its
    // first zero byte.
    QRcode *q = QRcode_encodeString(testo.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (q == nullptr) return "";
    // The light border, in modules, that the QR standard asks for on each side.
    constexpr int MARGINE = 4;
    const int w = q->width, lato = w + 2 * MARGINE;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(lato) + " " +
                      std::to_string(lato) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
                      std::to_string(lato) + "\" height=\"" + std::to_string(lato) +
                      "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One rectangle for each run of dark modules in a row.
    for (int y = 0; y < w; y++) {
        for (int x = 0; x < w;) {
            // Only the lowest bit of a module's byte tells dark from light.
            if ((q->data[y * w + x] & 1) == 0) {
                x++;
                continue;
            }
            int fine = x;
            while (fine < w && (q->data[y * w + fine] & 1)) fine++;
            const std::string largo = std::to_string(fine - x);
            // Seven dark modules from x = 0 in row 0 become "M4 4h7v1h-7z".
            svg.append("M").append(std::to_string(x + MARGINE)).append(" ");
            svg.append(std::to_string(y + MARGINE)).append("h").append(largo);
            svg.append("v1h-").append(largo).append("z");
            x = fine;
        }
    }
    svg += "\"/></svg>";
    QRcode_free(q);
    return svg;
}
