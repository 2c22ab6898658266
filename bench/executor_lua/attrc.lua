-- The attribute table written a third way: an element copied under another key, two elements
-- compared with each other, a value stored from a local or a constant by the round, and the
-- length of an element read through a key in a local.
local function attrc(n)
  local t = {}
  local k, w = "state", "open"
  local acc = 0
  local i = 1
  t[k] = "open"
  while i <= n do
    t["prev"] = t[k]
    if i % 5 == 0 then t[k] = "closed" else t[k] = w end
    if t["prev"] == t[k] then acc = acc + 1 end
    acc = acc + #t["prev"]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(attrc, 500000)
