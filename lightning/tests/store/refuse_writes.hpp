// Makes every write of a node's channels and payments fail (or work again), as a full disk or a
// failing drive would: triggers added through a second connection to its store abort them, at
// once and for the node's own connection too.
#pragma once

#include "store/node_store.hpp"
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ln::test {

//! `store_dir`: the folder holding the node's store file.
inline void refuse_writes(const std::filesystem::path& store_dir, bool refuse) {
    auto db = store::Database::open(store_dir / store::NodeStore::FILE_NAME);
    ASSERT_TRUE(db) << db.error().message;
    for (const char* table : {"channel", "lightning_payment", "revoked_commitment", "forward", "held_part"}) {
        for (const char* op : {"INSERT", "UPDATE"}) {
            const std::string name = std::string("refuse_") + table + "_" + op;
            const std::string sql = refuse ? "CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                                                 " BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END"
                                           : "DROP TRIGGER " + name;
            ASSERT_TRUE(db->execute(sql.c_str()));
        }
    }
}

}  // namespace ln::test
