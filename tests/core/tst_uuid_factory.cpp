/*
 * Checks the text of the UUIDs the factory hands out, both from random reads and from fixed bytes
 * passed straight to format. The random tests look at shape, distinct values and spread; the fixed
 * ones pin the exact digits, including the version and variant bits that format forces.
 */
#include "core/uuid_factory.h"

#include <QTest>
#include <set>

class TestUuidFactory : public QObject {
    Q_OBJECT
private slots:
    void textFormAndVersionBits() {
        auto factory = zq::ZQUuidFactory::instance();
        std::set<std::string> seen;
        for (int i = 0; i < 200; ++i) {
            const std::string uuid = factory->newUuid();
            QCOMPARE(uuid.size(), 36u);
            for (std::size_t k = 0; k < uuid.size(); ++k) {
                // The groups are 8-4-4-4-12 digits long, so the hyphens stand at 8, 13, 18 and 23,
                // and 32 digits plus 4 hyphens make 36 characters.
                if (k == 8 || k == 13 || k == 18 || k == 23)
                    QCOMPARE(uuid[k], '-');
                else
                    QVERIFY2(std::isxdigit(uchar(uuid[k])) && !std::isupper(uchar(uuid[k])),
                             uuid.c_str());
            }
            QCOMPARE(uuid[14], '4');
            QVERIFY2(std::string("89ab").find(uuid[19]) != std::string::npos, uuid.c_str());
            QVERIFY2(seen.insert(uuid).second, "two reads gave the same value");
        }
    }

    void variantNibblesAllOccur() {
        // Over many reads each of the four variant digits shows up: the
        // random bits below the variant are really random.
        std::set<char> variants;
        // Stops as soon as all four digits are seen. With equal odds, the chance that one is still
        // missing after 400 reads is practically zero.
        for (int i = 0; i < 400 && variants.size() < 4; ++i)
            variants.insert(zq::ZQUuidFactory::instance()->newUuid()[19]);
        QCOMPARE(variants.size(), 4u);
    }

    void formatSetsBitsOverAnyBytes() {
        std::array<std::uint8_t, 16> ones;
        ones.fill(0xFF);
        // Byte 6 keeps its low half and becomes 4f; byte 8 keeps its low six bits and becomes bf.
        QCOMPARE(zq::ZQUuidFactory::format(ones),
                 std::string("ffffffff-ffff-4fff-bfff-ffffffffffff"));
        std::array<std::uint8_t, 16> zeros{};
        QCOMPARE(zq::ZQUuidFactory::format(zeros),
                 std::string("00000000-0000-4000-8000-000000000000"));
        std::array<std::uint8_t, 16> counting;
        // Multiples of 17 give the bytes 00, 11, 22 up to ff. Byte 6 changes from 66 to 46, while
        // byte 8, 88, already has the variant bits and stays.
        for (int i = 0; i < 16; ++i)
            counting[i] = std::uint8_t(i * 17);
        QCOMPARE(zq::ZQUuidFactory::format(counting),
                 std::string("00112233-4455-4677-8899-aabbccddeeff"));
    }

    void oneInstancePerProcess() {
        QCOMPARE(zq::ZQUuidFactory::instance().get(), zq::ZQUuidFactory::instance().get());
    }
};

QTEST_GUILESS_MAIN(TestUuidFactory)
#include "tst_uuid_factory.moc"
