-- 64 string keys made once into an array; round i sets and reads the key at i & 63.
local function keys64(n)
  local keys = {}
  for k = 0, 63 do
    keys[#keys + 1] = string.format("attribute%02d", k)
  end
  local t = {}
  local acc = 0
  local i = 1
  while i <= n do
    local j = (i & 63) + 1
    t[keys[j]] = i
    acc = acc + t[keys[j]]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(keys64, 1000000)
