-- A table grown to n string keys ("key" and the number), then every key looked up.
local function grow(n)
  local t = {}
  local i = 1
  while i <= n do
    t["key" .. i] = i
    i = i + 1
  end
  local acc = 0
  i = 1
  while i <= n do
    acc = acc + t["key" .. i]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(grow, 100000)
