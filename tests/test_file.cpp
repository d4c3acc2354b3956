// The row record after each listing slot's description line: its reader, its bytes after every
// booking of a sell-out in the stadium and over the wire, and what listings show while many
// threads or connections book at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "comune/messaggi.h"
#include "provaLib/attesi.h"
#include "provaLib/cattura.h"
#include "provaLib/pari.h"
#include "provaLib/processi.h"
#include "provaLib/stadioDiProva.h"
#include "stadio/gestioneStadio.h"

namespace {

// The description of sector index i, as the stadium writes it into a slot.
std::string slotDelloStadio(int indice) {
    std::string slot(DIM_SLOT, '\0');
    stampaDescrizioneSettore(slot.data(), &settori[indice]);
    return slot;
}

// What a slot shows: the free count of its line and its row record. Empty text when they are
// consistent (record well formed, rows of its sector, no row above its seats, rows summing to the
// line's count), else what is wrong.
struct SlotLetto {
    int liberi = -1;
    RecordFile file{};
    std::string errore;
};

SlotLetto leggiSlot(const std::string &elenco, int indice) {
    SlotLetto l;
    const char *slot = elenco.data() + static_cast<size_t>(indice) * DIM_SLOT;
    l.liberi = liberiNellElenco(elenco, indice);
    if (!leggiRecordFile(slot, DIM_SLOT, &l.file)) {
        l.errore = "nessun record delle file";
        return l;
    }
    if (l.file.numFile != tabellaSettori[indice].numeroFile) l.errore = "numero di file sbagliato";
    int somma = 0;
    for (int r = 0; r < l.file.numFile; r++) {
        if (l.file.liberiPerFila[r] > tabellaSettori[indice].postiPerFila)
            l.errore = "fila oltre i suoi posti";
        somma += l.file.liberiPerFila[r];
    }
    if (somma != l.liberi) {
        l.errore = "file che sommano " + std::to_string(somma) + ", posti liberi " + std::to_string(l.liberi);
    }
    return l;
}

std::string elencoDelloStadio() {
    std::string e;
    for (int i = 0; i < NUM_SETTORI; i++) e += slotDelloStadio(i);
    return e;
}

TEST(RecordFile, LetturaDiSlotBuoniESbagliati) {
    const std::string buono = slotAtteso(5, fileNuove(5));
    const size_t dopo = buono.find('\0') + 1;
    struct Caso {
        const char *nome;
        std::string slot;
        size_t n;
        bool atteso;
    };
    auto cambia = [&](size_t dove, char valore) {
        std::string s = buono;
        s[dopo + dove] = valore;
        return s;
    };
    std::string senzaNul(DIM_SLOT, 'x');
    std::string nulInFondo(DIM_SLOT, 'x');
    nulInFondo[DIM_SLOT - sizeof(RecordFile)] = '\0';  // one byte short of the record
    const Caso casi[] = {
        {"buono", buono, DIM_SLOT, true},
        {"buono, tagliato dopo il record", buono, dopo + sizeof(RecordFile), true},
        {"tagliato dentro il record", buono, dopo + sizeof(RecordFile) - 1, false},
        {"senza NUL", senzaNul, DIM_SLOT, false},
        {"NUL troppo in fondo", nulInFondo, DIM_SLOT, false},
        {"altra etichetta", cambia(0, 'P'), DIM_SLOT, false},
        {"nessuna fila", cambia(4, 0), DIM_SLOT, false},
        {"51 file", cambia(4, 51), DIM_SLOT, false},
        {"50 file", cambia(4, 50), DIM_SLOT, true},
        {"41 posti in una fila", cambia(5 + 3, 41), DIM_SLOT, false},
        {"40 posti in una fila", cambia(5 + 3, 40), DIM_SLOT, true},
        {"posti oltre l'ultima fila", cambia(5 + 20, 1), DIM_SLOT, false},
        {"oltre lo slot non si legge", buono, 2 * DIM_SLOT, true},
    };
    for (const Caso &c : casi) {
        std::string dati = c.slot;
        dati.resize(std::max(dati.size(), c.n), 'F');
        RecordFile r{};
        EXPECT_EQ(leggiRecordFile(dati.data(), c.n, &r), c.atteso) << c.nome;
    }
    RecordFile r{};
    ASSERT_TRUE(leggiRecordFile(buono.data(), DIM_SLOT, &r));
    EXPECT_EQ(r.numFile, 20);
    for (int i = 0; i < 20; i++) EXPECT_EQ(r.liberiPerFila[i], 20);
    for (size_t i = 20; i < MAX_FILE; i++) EXPECT_EQ(r.liberiPerFila[i], 0);
}

class FileDelloStadio : public ::testing::Test {
  protected:
    void SetUp() override {
        cattura = std::make_unique<CatturaUscita>();  // what the stadium logs, for the test's life
        stadioNuovo();
    }
    void TearDown() override { cattura.reset(); }
    std::unique_ptr<CatturaUscita> cattura;
    static int prenota(int settore, int n) {
        Prenotazione r = {settore, n};
        return prenotaPosti(&r, 1);
    }
};

TEST_F(FileDelloStadio, NuovoStadio) {
    for (int i = 0; i < NUM_SETTORI; i++) EXPECT_EQ(slotDelloStadio(i), slotAtteso(i, fileNuove(i))) << i;
}

TEST_F(FileDelloStadio, EsaurimentoFilaPerFila) {
    // Tribuna d'Onore, 20 rows of 20, one whole row at a time, then single seats down another
    // sector's first row: after each booking the record is exact.
    std::vector<int> file = fileNuove(5);
    for (int j = 0; j < 20; j++) {
        ASSERT_EQ(prenota(5, 20), 1);
        file[static_cast<size_t>(j)] = 0;
        ASSERT_EQ(slotDelloStadio(5), slotAtteso(5, file)) << "dopo la fila " << j + 1;
    }
    EXPECT_EQ(prenota(5, 1), -1);
    EXPECT_EQ(slotDelloStadio(5), slotAtteso(5, file));
    std::vector<int> tevere = fileNuove(3);
    for (int p = 0; p < 40; p++) {
        ASSERT_EQ(prenota(3, 1), 1);
        tevere[0]--;
        ASSERT_EQ(slotDelloStadio(3), slotAtteso(3, tevere)) << "posto " << p + 1;
    }
    EXPECT_EQ(verificaStadio(), "");
}

TEST_F(FileDelloStadio, BlocchiDiMisureDiverse) {
    // Curva Sud, rows of 30: 20 take row 1, 15 row 2, 10 the rest of row 1, 16 row 3; no row holds 31.
    std::vector<int> file = fileNuove(0);
    const struct { int n, fila; } passi[] = {{20, 0}, {15, 1}, {10, 0}, {16, 2}};
    for (const auto &p : passi) {
        ASSERT_EQ(prenota(0, p.n), 1);
        file[static_cast<size_t>(p.fila)] -= p.n;
        EXPECT_EQ(slotDelloStadio(0), slotAtteso(0, file)) << p.n;
    }
    EXPECT_EQ(prenota(0, 31), 0);
    EXPECT_EQ(slotDelloStadio(0), slotAtteso(0, file));
}

TEST_F(FileDelloStadio, ElenchiMentreMoltiThreadPrenotano) {
    // Bookers sell the stadium out in random blocks while two threads build listings: every slot
    // is consistent, and no row's count ever grows from one listing to the next.
    std::atomic<bool> finito{false};
    std::atomic<long> elenchi{0};
    std::mutex guardia;
    std::string errori;
    std::vector<std::thread> lettori;
    for (int t = 0; t < 2; t++) {
        lettori.emplace_back([&] {
            std::vector<RecordFile> prima(NUM_SETTORI);
            for (int i = 0; i < NUM_SETTORI; i++) prima[static_cast<size_t>(i)].numFile = 0;
            while (!finito) {
                const std::string e = elencoDelloStadio();
                for (int i = 0; i < NUM_SETTORI; i++) {
                    SlotLetto l = leggiSlot(e, i);
                    RecordFile &p = prima[static_cast<size_t>(i)];
                    if (l.errore.empty() && p.numFile != 0) {
                        for (int r = 0; r < l.file.numFile; r++)
                            if (l.file.liberiPerFila[r] > p.liberiPerFila[r]) l.errore = "una fila risale";
                    }
                    if (!l.errore.empty()) {
                        std::lock_guard<std::mutex> g(guardia);
                        errori += "settore " + std::to_string(i) + ": " + l.errore + "\n";
                        return;
                    }
                    p = l.file;
                }
                elenchi++;
            }
        });
    }
    std::vector<std::thread> prenotatori;
    for (int t = 0; t < 6; t++) {
        prenotatori.emplace_back([t] {
            std::mt19937 caso(static_cast<unsigned>(t) * 104729u + 3u);
            int rifiuti = 0;
            while (rifiuti < 200) {
                Prenotazione r = {static_cast<int32_t>(caso() % NUM_SETTORI),
                                  static_cast<int32_t>(caso() % 12 + 1)};
                rifiuti = prenotaPosti(&r, t) == 1 ? 0 : rifiuti + 1;
            }
            // Whatever is left, seat by seat.
            for (int s = 0; s < NUM_SETTORI; s++) {
                Prenotazione uno = {s, 1};
                while (prenotaPosti(&uno, t) == 1) {
                }
            }
        });
    }
    for (auto &t : prenotatori) t.join();
    finito = true;
    for (auto &t : lettori) t.join();
    EXPECT_EQ(errori, "");
    EXPECT_EQ(verificaStadio(), "");
    for (int i = 0; i < NUM_SETTORI; i++) {
        EXPECT_EQ(slotDelloStadio(i),
                  slotAtteso(i, std::vector<int>(static_cast<size_t>(tabellaSettori[i].numeroFile), 0)));
    }
    RecordProperty("elenchi", static_cast<int>(elenchi.load()));
}

// ---- over the wire ----

TEST(FileDelServer, EsaurimentoFilaPerFila) {
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    int s = connetti(server.porta);
    ASSERT_GE(s, 0);
    const std::string primo = riceviN(s, DIM_ELENCO);
    std::string atteso = conCorsaDi(primo, elencoNuovo());
    ASSERT_EQ(primo, atteso);
    std::vector<int> file = fileNuove(5);
    for (int j = 0; j < 20; j++) {
        Giro g = richiedi(s, 6, 20);
        ASSERT_EQ(g.tipo, TipoRisposta::prenotati);
        file[static_cast<size_t>(j)] = 0;
        atteso.replace(5 * DIM_SLOT, DIM_SLOT, slotAtteso(5, file));
        ASSERT_EQ(g.elenco, atteso) << "dopo la fila " << j + 1;
    }
    Giro g = richiedi(s, 6, 1);
    EXPECT_EQ(g.tipo, TipoRisposta::troppiPosti);
    EXPECT_EQ(g.elenco, atteso);
    close(s);
    // A new connection's first listing shows the same.
    s = connetti(server.porta);
    EXPECT_EQ(riceviN(s, DIM_ELENCO), atteso);
    close(s);
}

TEST(FileDelServer, ConnessioniInsiemeEPostiDelleRisposte) {
    // Eight connections book random blocks in three sectors at once. Every listing any of them
    // receives is consistent slot by slot; at the end the rows show exactly the seats that the
    // booked replies' seats records name.
    ServerInProva server;
    server.avvia();
    ASSERT_GT(server.porta, 0);
    constexpr int settoriUsati[] = {5, 4, 0};  // indices: rows of 20, 35 and 30
    std::mutex guardia;
    std::string errori;
    std::vector<std::vector<int>> presi(NUM_SETTORI);
    for (int i = 0; i < NUM_SETTORI; i++)
        presi[static_cast<size_t>(i)].assign(static_cast<size_t>(tabellaSettori[i].numeroFile), 0);
    std::atomic<int> elenchi{0};
    std::vector<std::thread> thread;
    for (int t = 0; t < 8; t++) {
        thread.emplace_back([&, t] {
            int c = connetti(server.porta);
            std::string primo = riceviN(c, DIM_ELENCO);
            std::mt19937 caso(static_cast<unsigned>(t) * 7919u + 11u);
            for (int k = 0; k < 60; k++) {
                const int indice = settoriUsati[caso() % 3];
                const int n = static_cast<int>(caso() % 15 + 1);
                Giro g = richiedi(c, indice + 1, n);
                std::lock_guard<std::mutex> l(guardia);
                if (!g.tipo || g.elenco.size() != DIM_ELENCO) {
                    errori += "giro incompleto\n";
                    break;
                }
                for (int i = 0; i < NUM_SETTORI; i++) {
                    SlotLetto letto = leggiSlot(g.elenco, i);
                    if (!letto.errore.empty())
                        errori += "settore " + std::to_string(i) + ": " + letto.errore + "\n";
                }
                elenchi++;
                RecordPosti posti;
                if (*g.tipo == TipoRisposta::prenotati) {
                    if (!leggiRecordPosti(g.risposta.data(), g.risposta.size(), &posti)) {
                        errori += "prenotati senza posti\n";
                    } else {
                        presi[static_cast<size_t>(indice)][static_cast<size_t>(posti.fila - 1)] +=
                            posti.ultimoPosto - posti.primoPosto + 1;
                    }
                }
            }
            close(c);
        });
    }
    for (auto &t : thread) t.join();
    EXPECT_EQ(errori, "");
    EXPECT_EQ(elenchi.load(), 8 * 60);
    int s = connetti(server.porta);
    const std::string fine = riceviN(s, DIM_ELENCO);
    close(s);
    for (int i = 0; i < NUM_SETTORI; i++) {
        std::vector<int> file = fileNuove(i);
        for (size_t r = 0; r < file.size(); r++) file[r] -= presi[static_cast<size_t>(i)][r];
        const std::string atteso = i == 0 ? conCorsaDi(fine, slotAtteso(0, file)) : slotAtteso(i, file);
        EXPECT_EQ(fine.substr(static_cast<size_t>(i) * DIM_SLOT, DIM_SLOT), atteso) << i;
    }
}

}  // namespace
