/*
 * Parses a bundle's information list with libplist and collects its top-level string entries into
 * a map.
 */
#include "Bundle.h"

#include <QFile>

#include <plist/plist.h>

#include <cstdlib>

QMap<QString, QString> Bundle::infoStrings(const QString& bundlePath) {
    QMap<QString, QString> out;
    if (bundlePath.isEmpty())
        return out;
    QFile file(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray data = file.readAll();
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    // Failure is judged by root staying null, not by the return code.
    if (!root)
        return out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            // A null key marks the end of the dictionary.
            if (!key)
                break;
            // Other value types are skipped, but their key is still freed below. The value belongs
            // to root and goes with it.
            if (value && plist_get_node_type(value) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                out.insert(QString::fromUtf8(key), QString::fromUtf8(text ? text : ""));
                // libplist hands out this copy for the caller to free.
                free(text);
            }
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return out;
}
