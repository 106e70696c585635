/*
 * Each cached index stands once in the order list and once in the map, so both change together.
 */
#include "CacheIndexDic.h"

void CacheIndexDic::add(RowDictionary dictionary, int64_t index) {
    if (indexDic.count(index))
        return;
    indexs.push_back(index);
    indexDic.emplace(index, std::move(dictionary));
    trim();
}

void CacheIndexDic::trim() {
    while (int64_t(indexs.size()) > capacity) {
        // The map entry goes first, while the list's front still names it.
        indexDic.erase(indexs.front());
        indexs.erase(indexs.begin());
    }
}

void CacheIndexDic::removeAll() {
    indexs.clear();
    indexDic.clear();
}

const RowDictionary* CacheIndexDic::find(int64_t index) const {
    auto found = indexDic.find(index);
    return found == indexDic.end() ? nullptr : &found->second;
}
