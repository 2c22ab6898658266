-- The attribute table written another way: the keys held in locals, a value stored from a local or
-- a constant (every third round the local), read back, compared with the local, and a value's
-- length added.
local function attrl(n)
  local t = {}
  local k1, k2, v = "owner", "state", "released"
  local acc = 0
  local i = 1
  while i <= n do
    t[k1] = "alice"
    if i % 3 == 0 then t[k2] = v else t[k2] = "working" end
    if t[k2] == v then acc = acc + 1 end
    acc = acc + #t[k1]
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(attrl, 500000)
