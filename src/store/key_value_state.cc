// Store operations on the key/value table agent_state.
#include "foundation/time_utils.h"
#include "store/state_store.h"

namespace kelvo_monitoring {

void StateStore::setState(const std::string& key, const std::string& value) {
    Statement statement(*this,
                        "INSERT INTO agent_state (key, value, updated_at) VALUES (?, ?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                        "updated_at=excluded.updated_at");
    statement.bindText(1, key);
    statement.bindText(2, value);
    statement.bindText(3, nowIso8601());
    statement.run();
}

std::string StateStore::getState(const std::string& key, const std::string& defaultValue) {
    Statement statement(*this, "SELECT value FROM agent_state WHERE key=?");
    statement.bindText(1, key);
    if (!statement.next()) return defaultValue;
    return columnText(statement.stmt, 0);
}

}  // namespace kelvo_monitoring
