-- Keys made by concatenation: round i sets and reads the key "attr_" .. (i % 97), built once into
-- a local.
local function ckeyl(n)
  local t = {}
  local acc = 0
  local i = 1
  while i <= n do
    local k = "attr_" .. (i % 97)
    t[k] = i
    acc = acc + t[k]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(ckeyl, 1000000)
