// The stadium after construction, its description line, and the booking rule in one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "provaLib/attesi.h"
#include "provaLib/cattura.h"
#include "provaLib/stadioDiProva.h"
#include "stadio/gestioneStadio.h"

namespace {

struct Riga {
    const char *nome;
    int file, postiFila, prezzo;
};
const Riga tabella[NUM_SETTORI] = {
    {"Curva Sud", 35, 30, 20},      {"Distinti Sud", 30, 30, 28},        {"Distinti Ovest", 30, 30, 28},
    {"Tribuna Tevere", 50, 40, 55}, {"Tribuna Monte Mario", 50, 35, 90}, {"Tribuna d'Onore", 20, 20, 200},
    {"Curva Nord", 35, 30, 20},     {"Distinti Est", 30, 30, 28},        {"Distinti Nord", 30, 30, 28},
};

class Stadio : public ::testing::Test {
  protected:
    void SetUp() override {
        CatturaUscita cattura;
        stadioNuovo();
        costruzione = cattura.fine();
    }
    // Runs prenotaPosti and captures what it writes.
    int prenota(int settore, int numPosti, int idClient = 1) {
        Prenotazione r = {settore, numPosti};
        CatturaUscita cattura;
        int esito = prenotaPosti(&r, idClient);
        scritto = cattura.fine();
        return esito;
    }
    std::string descrizione(int indice) {
        char buf[DIM_DESCRIZIONE];
        memset(buf, 'x', sizeof buf);
        stampaDescrizioneSettore(buf, &settori[indice]);
        return buf;
    }
    // Seats [da, a) of a row are taken and no others.
    static void occupatiEsattamente(int settore, int fila, int da, int a) {
        const Fila &f = settori[settore].file[fila];
        for (int p = 0; p < f.postiFila; p++) {
            EXPECT_EQ(postoOccupato(settore, fila, p), p >= da && p < a)
                << "settore " << settore << " fila " << fila << " posto " << p;
        }
    }
    std::string costruzione;
    std::string scritto;
};

TEST_F(Stadio, CostruzioneSegueLaTabella) {
    int file = 0, posti = 0;
    for (int i = 0; i < NUM_SETTORI; i++) {
        const Settore &s = settori[i];
        EXPECT_EQ(s.codice, i);
        EXPECT_STREQ(s.nome, tabella[i].nome);
        EXPECT_STREQ(nomiSettori[i], tabella[i].nome);
        EXPECT_EQ(s.numeroFile, tabella[i].file);
        EXPECT_EQ(s.prezzo, tabella[i].prezzo);
        EXPECT_EQ(liberiNelSettore(i), tabella[i].file * tabella[i].postiFila);
        for (int r = 0; r < s.numeroFile; r++) {
            Fila &f = s.file[r];
            Presa presa(&f.mutex);
            ASSERT_EQ(f.numero, r);
            ASSERT_EQ(f.postiFila, tabella[i].postiFila);
            ASSERT_EQ(f.postiLiberi, f.postiFila);
            for (int p = 0; p < f.postiFila; p++) {
                ASSERT_EQ(f.posti[p].numero, p);
                ASSERT_EQ(f.posti[p].occupato, 0);
            }
        }
        file += s.numeroFile;
        posti += liberiNelSettore(i);
    }
    EXPECT_EQ(file, 310);
    EXPECT_EQ(posti, 9850);
}

TEST_F(Stadio, IlMutexDelSettoreControllaGliErrori) {
    // An error-checking mutex refuses to be taken twice by one thread instead of deadlocking.
    ASSERT_EQ(pthread_mutex_lock(&settori[0].mutex.nativo), 0);
    EXPECT_EQ(pthread_mutex_lock(&settori[0].mutex.nativo), EDEADLK);
    EXPECT_EQ(pthread_mutex_unlock(&settori[0].mutex.nativo), 0);
    EXPECT_EQ(pthread_mutex_unlock(&settori[0].mutex.nativo), EPERM);
}

TEST_F(Stadio, DescrizioneDelSettore) {
    for (int i = 0; i < NUM_SETTORI; i++) EXPECT_EQ(descrizione(i), rigaAttesa(i, liberiNelSettore(i)));
    // The longest line: 79 characters with its newline.
    EXPECT_EQ(descrizione(4),
              "Codice: 5, Tribuna Monte Mario, posti liberi: 1750, prezzo: 90, posti fila: 35\n");
    EXPECT_EQ(descrizione(4).size(), 79u);
    // The code shown is index + 1.
    EXPECT_EQ(descrizione(0).rfind("Codice: 1, Curva Sud,", 0), 0u);
}

TEST_F(Stadio, DescrizioneDopoLePrenotazioni) {
    ASSERT_EQ(prenota(0, 30), 1);  // the whole of row 0
    EXPECT_EQ(descrizione(0), rigaAttesa(0, 1020));
    for (int j = 0; j < 20; j++) ASSERT_EQ(prenota(5, 20), 1);
    EXPECT_EQ(descrizione(5), "Codice: 6, Tribuna d'Onore, posti liberi: 0, prezzo: 200, posti fila: 20\n");
}

TEST_F(Stadio, EsaurimentoDellaTribunaDOnore) {
    for (int j = 1; j <= 20; j++) {
        ASSERT_EQ(prenota(5, 20), 1) << "prenotazione " << j;
        EXPECT_EQ(scritto,
                  "<SERVER-UPDATE> Posti disponibili nel settore 5: " + std::to_string(400 - 20 * j) + "\n");
        occupatiEsattamente(5, j - 1, 0, 20);
    }
    EXPECT_EQ(prenota(5, 20), -1);
    EXPECT_EQ(scritto,
              "<SERVER-INFO> Il client 1 ha richiesto più posti di quelli disponibili nel settore Tribuna "
              "d'Onore\n");
    // The sector lock was left free: an error-checking mutex would refuse a second unlock.
    EXPECT_EQ(pthread_mutex_trylock(&settori[5].mutex.nativo), 0);
    pthread_mutex_unlock(&settori[5].mutex.nativo);
    EXPECT_EQ(verificaStadio(), "");
}

TEST_F(Stadio, BlocchiDiMisureDiverseNellaCurvaSud) {
    ASSERT_EQ(prenota(0, 20), 1);
    occupatiEsattamente(0, 0, 0, 20);
    ASSERT_EQ(prenota(0, 15), 1);  // row 0 has only 10 left
    occupatiEsattamente(0, 1, 0, 15);
    ASSERT_EQ(prenota(0, 10), 1);  // the last 10 of row 0
    occupatiEsattamente(0, 0, 0, 30);
    ASSERT_EQ(prenota(0, 16), 1);  // row 1 has only 15 left
    occupatiEsattamente(0, 2, 0, 16);
    occupatiEsattamente(0, 1, 0, 15);
    EXPECT_EQ(liberiNelSettore(0), 1050 - 61);
    EXPECT_EQ(scritto, "<SERVER-UPDATE> Posti disponibili nel settore 0: 989\n");
    EXPECT_EQ(verificaStadio(), "");
}

// The same sequence, told by the booking itself: which row and first seat each block got.
TEST_F(Stadio, AssegnazioneDiOgniBlocco) {
    const struct {
        int32_t n;
        Assegnazione attesa;
    } casi[] = {{20, {0, 0, 20}}, {15, {1, 0, 15}}, {10, {0, 20, 10}}, {16, {2, 0, 16}}, {1, {1, 15, 1}}};
    for (const auto &c : casi) {
        Assegnazione a{-1, -1, -1};
        Prenotazione r = {0, c.n};
        ASSERT_EQ(prenotaPostiAssegnati(&r, 7, &a), 1) << c.n;
        EXPECT_EQ(a.fila, c.attesa.fila) << c.n;
        EXPECT_EQ(a.primoPosto, c.attesa.primoPosto) << c.n;
        EXPECT_EQ(a.numPosti, c.n);
    }
    // A refusal leaves it as it was.
    Assegnazione a{-1, -1, -1};
    Prenotazione troppi = {0, 31};
    EXPECT_EQ(prenotaPostiAssegnati(&troppi, 7, &a), 0);
    EXPECT_EQ(a.fila, -1);
    EXPECT_EQ(verificaStadio(), "");
}

TEST_F(Stadio, BloccoPiuLungoDiOgniFila) {
    EXPECT_EQ(prenota(1, 200, 2), 0);
    EXPECT_EQ(scritto, "");
    EXPECT_EQ(liberiNelSettore(1), 900);
    for (int r = 0; r < settori[1].numeroFile; r++) occupatiEsattamente(1, r, 0, 0);
}

TEST_F(Stadio, EsattamenteIPostiLiberiDelSettore) {
    // Leave exactly 20 free seats in sector index 5, all in the last row: the sector check passes
    // (refusal needs strictly fewer) and the row whose count equals the request qualifies.
    for (int j = 0; j < 19; j++) ASSERT_EQ(prenota(5, 20), 1);
    ASSERT_EQ(liberiNelSettore(5), 20);
    EXPECT_EQ(prenota(5, 20), 1);
    occupatiEsattamente(5, 19, 0, 20);
    // Spread over two rows the same count finds no block.
    ASSERT_EQ(prenota(0, 30), 1);
    for (int r = 1; r < 35; r++) ASSERT_EQ(prenota(0, r < 33 ? 30 : 20), 1);
    ASSERT_EQ(liberiNelSettore(0), 20);
    EXPECT_EQ(prenota(0, 20), 0);
    EXPECT_EQ(scritto, "");
}

TEST_F(Stadio, QuarantunoPostiNellaTribunaTevere) {
    EXPECT_EQ(prenota(3, 41), 0);
    EXPECT_EQ(scritto, "");
    for (int r = 0; r < 49; r++) ASSERT_EQ(prenota(3, 40), 1);
    ASSERT_EQ(prenota(3, 1), 1);
    ASSERT_EQ(liberiNelSettore(3), 39);
    EXPECT_EQ(prenota(3, 41, 7), -1);
    EXPECT_EQ(scritto,
              "<SERVER-INFO> Il client 7 ha richiesto più posti di quelli disponibili nel settore Tribuna "
              "Tevere\n");
}

TEST_F(Stadio, ArgomentiFuoriDominioNonToccanoNulla) {
    const int casi[][2] = {{-1, 1}, {9, 1}, {INT32_MIN, 5}, {INT32_MAX, 5}, {0, 0}, {0, -1}, {4, INT32_MIN}};
    for (const auto &c : casi) {
        EXPECT_EQ(prenota(c[0], c[1]), -1) << c[0] << " " << c[1];
        EXPECT_EQ(scritto, "");
    }
    for (int i = 0; i < NUM_SETTORI; i++)
        EXPECT_EQ(liberiNelSettore(i), tabella[i].file * tabella[i].postiFila);
    EXPECT_EQ(verificaStadio(), "");
}

}  // namespace
