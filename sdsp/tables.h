// The S-DSP's constant tables: the Gaussian interpolation weights and the
// envelope rate counter's periods and offsets.
#pragma once

#include <cstdint>

// The interpolation's 512 weights. For a fraction f (0-255) the four samples,
// oldest first, are weighted by [255 - f], [511 - f], [256 + f] and [f]; the
// four add up to 2048 or 2049.
inline constexpr int16_t GaussianWeights[512] = {
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    2,    2,    2,    2,    2,
       2,    2,    3,    3,    3,    3,    3,    4,    4,    4,    4,    4,    5,    5,    5,    5,
       6,    6,    6,    6,    7,    7,    7,    8,    8,    8,    9,    9,    9,   10,   10,   10,
      11,   11,   11,   12,   12,   13,   13,   14,   14,   15,   15,   15,   16,   16,   17,   17,
      18,   19,   19,   20,   20,   21,   21,   22,   23,   23,   24,   24,   25,   26,   27,   27,
      28,   29,   29,   30,   31,   32,   32,   33,   34,   35,   36,   36,   37,   38,   39,   40,
      41,   42,   43,   44,   45,   46,   47,   48,   49,   50,   51,   52,   53,   54,   55,   56,
      58,   59,   60,   61,   62,   64,   65,   66,   67,   69,   70,   71,   73,   74,   76,   77,
      78,   80,   81,   83,   84,   86,   87,   89,   90,   92,   94,   95,   97,   99,  100,  102,
     104,  106,  107,  109,  111,  113,  115,  117,  118,  120,  122,  124,  126,  128,  130,  132,
     134,  137,  139,  141,  143,  145,  147,  150,  152,  154,  156,  159,  161,  163,  166,  168,
     171,  173,  175,  178,  180,  183,  186,  188,  191,  193,  196,  199,  201,  204,  207,  210,
     212,  215,  218,  221,  224,  227,  230,  233,  236,  239,  242,  245,  248,  251,  254,  257,
     260,  263,  267,  270,  273,  276,  280,  283,  286,  290,  293,  297,  300,  304,  307,  311,
     314,  318,  321,  325,  328,  332,  336,  339,  343,  347,  351,  354,  358,  362,  366,  370,
     374,  378,  381,  385,  389,  393,  397,  401,  405,  410,  414,  418,  422,  426,  430,  434,
     439,  443,  447,  451,  456,  460,  464,  469,  473,  477,  482,  486,  491,  495,  499,  504,
     508,  513,  517,  522,  527,  531,  536,  540,  545,  550,  554,  559,  563,  568,  573,  577,
     582,  587,  592,  596,  601,  606,  611,  615,  620,  625,  630,  635,  640,  644,  649,  654,
     659,  664,  669,  674,  678,  683,  688,  693,  698,  703,  708,  713,  718,  723,  728,  732,
     737,  742,  747,  752,  757,  762,  767,  772,  777,  782,  787,  792,  797,  802,  806,  811,
     816,  821,  826,  831,  836,  841,  846,  851,  855,  860,  865,  870,  875,  880,  884,  889,
     894,  899,  904,  908,  913,  918,  923,  927,  932,  937,  941,  946,  951,  955,  960,  965,
     969,  974,  978,  983,  988,  992,  997, 1001, 1005, 1010, 1014, 1019, 1023, 1027, 1032, 1036,
    1040, 1045, 1049, 1053, 1057, 1061, 1066, 1070, 1074, 1078, 1082, 1086, 1090, 1094, 1098, 1102,
    1106, 1109, 1113, 1117, 1121, 1125, 1128, 1132, 1136, 1139, 1143, 1146, 1150, 1153, 1157, 1160,
    1164, 1167, 1170, 1174, 1177, 1180, 1183, 1186, 1190, 1193, 1196, 1199, 1202, 1205, 1207, 1210,
    1213, 1216, 1219, 1221, 1224, 1227, 1229, 1232, 1234, 1237, 1239, 1241, 1244, 1246, 1248, 1251,
    1253, 1255, 1257, 1259, 1261, 1263, 1265, 1267, 1269, 1270, 1272, 1274, 1275, 1277, 1279, 1280,
    1282, 1283, 1284, 1286, 1287, 1288, 1290, 1291, 1292, 1293, 1294, 1295, 1296, 1297, 1297, 1298,
    1299, 1300, 1300, 1301, 1302, 1302, 1303, 1303, 1303, 1304, 1304, 1304, 1304, 1304, 1305, 1305,
};

// Rate r (1-31) fires when (counter + offset) is a multiple of its period;
// rate 0 never fires. Every period divides the counter's cycle, 30720, so a
// rate's distance to its next firing counts down with the counter.
struct EnvelopeRate {
    uint16_t period;
    uint16_t offset;
};
inline constexpr int RateCounterCycle = 30720;
inline constexpr EnvelopeRate EnvelopeRates[32] = {
    {0, 0},     {2048, 0},  {1536, 1040}, {1280, 536}, {1024, 0},  {768, 1040}, {640, 536}, {512, 0},
    {384, 1040}, {320, 536}, {256, 0},    {192, 1040}, {160, 536}, {128, 0},    {96, 1040}, {80, 536},
    {64, 0},    {48, 1040}, {40, 536},    {32, 0},     {24, 1040}, {20, 536},   {16, 0},    {12, 1040},
    {10, 536},  {8, 0},     {6, 1040},    {5, 536},    {4, 0},     {3, 1040},   {2, 0},     {1, 0},
};

// The test of a rate: (counter + offset) is a multiple of its period when its
// low bits (the period's power of two) are 0 and its residue modulo the
// period's odd factor (1, 3 or 5) is 0. The chip keeps the residues counting
// with the counter (SDsp::rateResidues), which spares a division per voice.
struct EnvelopeRateTest {
    uint16_t offset;
    uint16_t lowMask;
    uint8_t residue; // index into SDsp::rateResidues
};
inline constexpr auto EnvelopeRateTests = [] {
    struct Tests {
        EnvelopeRateTest rate[32];
    } tests{};
    tests.rate[0] = {0, 0, 3};
    for (int r = 1; r < 32; ++r) {
        int period = EnvelopeRates[r].period;
        int powerOfTwo = period & -period;
        int odd = period / powerOfTwo;
        tests.rate[r] = {EnvelopeRates[r].offset, static_cast<uint16_t>(powerOfTwo - 1),
                         static_cast<uint8_t>(odd == 1 ? 0 : odd == 3 ? 1 : 2)};
    }
    return tests;
}();
inline constexpr int RateResidue3Offset = 1040;
inline constexpr int RateResidue5Offset = 536;
