// What the server must send and log, written from the system's fixed tables rather than from the
// code under test: the sectors as built, the description lines, the four replies, the first listing.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "comune/protocollo.h"

// Free seats of each sector of a fresh stadium, by sector index.
constexpr std::array<int, NUM_SETTORI> LIBERI_INIZIALI = {1050, 900, 900, 2000, 1750, 400, 1050, 900, 900};

// The sectors' names, by sector index.
extern const std::array<const char *, NUM_SETTORI> NOMI_SETTORI;

// The free seats shown in slot `indice` of a listing, or -1.
int liberiNellElenco(const std::string &elenco, int indice);

// The expected description line of sector index i with `liberi` free seats.
std::string rigaAttesa(int indice, int liberi);

// Bytes of the reply of type t as the server must send them (the booked one for n seats in `nome`).
std::string rispostaAttesa(TipoRisposta tipo, int n = 0, const char *nome = "");

// The booked reply as the server sends it: the text, its NUL, the seats record (row `fila` and
// seats from `primo`, as users count them, at `prezzo` a seat), zeros to DIM_RISPOSTA bytes.
std::string rispostaPrenotata(int n, const char *nome, int fila, int primo, int prezzo);

// The row record of a sector whose rows have `liberiPerFila` free seats, row 1 first (its bytes,
// as RecordFile lies in memory).
std::string recordFileAtteso(const std::vector<int> &liberiPerFila);

// The free seats of each row of sector index i in a fresh stadium.
std::vector<int> fileNuove(int indice);

// Slot i of a listing (DIM_SLOT bytes) when the rows have `liberiPerFila` free seats: the
// description line, its NUL, the row record, zeros.
std::string slotAtteso(int indice, const std::vector<int> &liberiPerFila);

// The first listing of a fresh stadium, byte for byte (DIM_ELENCO bytes), with no run record.
std::string elencoNuovo();

// `atteso`, a listing with no run record, as a server must send it: the run record (its tag and
// the identity that `ricevuto`, a listing from that server, carries in the record's place) after
// the first slot's row record. The identity is random, the rest is checked byte for byte.
std::string conCorsaDi(const std::string &ricevuto, std::string atteso);

// Seats booked in sector index `indice` according to a server's log: the sum of its
// "ha prenotato N posti nel settore NOME." lines; *prenotazioni, when given, gets their number.
int prenotatiNelLog(const std::string &log, int indice, int *prenotazioni = nullptr);
